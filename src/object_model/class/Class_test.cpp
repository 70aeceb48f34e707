#include "object_model/class/Class.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/object_header.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::object_model
{
    namespace
    {

        constexpr unsigned REGULAR = 0, PACKED = 2;
        constexpr SchemaTypeId NONE_T = 1, INT_T = 4, BOOL_T = 28;

        using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

        // The (FieldID, fidelity) pairs a MemberID visits.
        Pairs pairsOf(const MemberID &member_id)
        {
            Pairs result;
            for (const auto &[field_id, fidelity] : member_id) {
                result.emplace_back(field_id.getValue(), fidelity);
            }
            return result;
        }

        std::vector<std::pair<unsigned, unsigned>> slotTableOf(const Class &type)
        {
            // Reopened from the record, as another process would read it.
            auto fixture = type.getFixture();
            const Class::SlotTable table(*fixture, type->m_slot_table);
            std::vector<std::pair<unsigned, unsigned>> result;
            for (std::uint64_t i = 0; i < table.size(); ++i) {
                const auto entry = table.getItem(i);
                result.emplace_back(entry.first, entry.second);
            }
            return result;
        }

        std::map<std::string, Pairs> nameMapOf(const Class &type)
        {
            std::map<std::string, Pairs> result;
            for (const auto &[name, member_id] : type.getMembers()) {
                result.emplace(name, pairsOf(member_id));
            }
            return result;
        }

        void addObjectRefs(Class &type, int count)
        {
            for (int i = 0; i < count; ++i) {
                type.modify().header().incRef(false);
            }
        }

        struct ClassBench
        {
            test::FixtureBench m_bench;

            swine_ptr<Fixture> &fixture() { return m_bench.m_fixture; }

            std::shared_ptr<Class> make(const std::string &name, std::optional<std::string> module_name = "geo",
                                        const char *type_id = nullptr, FlagSet<ClassOptions> options = {},
                                        std::shared_ptr<Class> base = nullptr,
                                        const std::vector<std::string> &init_vars = {})
            {
                return std::make_shared<Class>(fixture(), name, std::move(module_name), type_id, nullptr, init_vars,
                                               options, std::move(base));
            }
        };

        TEST(ClassTest, NewRecordHoldsItsNamesAndParts)
        {
            ClassBench bench;
            auto &fixture = bench.fixture();
            const auto point = bench.make("Point", "geo", "geo-point");
            const Class stored(fixture, "S", std::nullopt, nullptr, "pfx", {}, ClassOptions::SINGLETON, nullptr);

            const o_class &record = *point->getData();
            EXPECT_EQ(std::uint16_t {record.m_version}, 1);
            EXPECT_EQ(std::uint16_t {record.m_header_word}, 0);
            EXPECT_EQ(record.m_ref_counter.get(), std::make_pair(0u, 0u));
            EXPECT_NE(std::uint64_t {record.m_uuid}, 0u);
            EXPECT_NE(std::uint64_t {record.m_uuid}, std::uint64_t {stored->m_uuid});
            auto &pool = fixture->getLimitedStringPool();
            EXPECT_EQ(pool.fetch(record.m_name), "Point");
            EXPECT_EQ(pool.fetch(record.m_module_name), "geo");
            EXPECT_EQ(pool.fetch(record.m_type_id), "geo-point");
            EXPECT_EQ(std::uint32_t {record.m_prefix_name}, 0u);
            EXPECT_EQ(pool.fetch(stored->m_prefix_name), "pfx");
            EXPECT_EQ(std::uint32_t {stored->m_module_name}, 0u);
            EXPECT_EQ(std::uint32_t {stored->m_type_id}, 0u);
            const std::vector<std::uint64_t> parts = {record.m_members, record.m_slot_table, record.m_schema};
            for (std::size_t i = 0; i < parts.size(); ++i) {
                EXPECT_NE(parts[i], 0u);
                for (std::size_t j = 0; j < i; ++j) {
                    EXPECT_NE(parts[i], parts[j]);
                }
            }
            EXPECT_EQ(point->getMembersMatrix().getAddress(), std::uint64_t {record.m_members});
            EXPECT_EQ(point->getSchema().getAddress(), std::uint64_t {record.m_schema});
            EXPECT_EQ(std::uint32_t {record.m_options}, 0u);
            EXPECT_EQ(std::uint32_t {stored->m_options}, 1u);
            EXPECT_EQ(std::uint64_t {record.m_singleton_address}, 0u);
            EXPECT_EQ(std::uint32_t {record.m_base_class_ref}, 0u);
            EXPECT_EQ(std::uint32_t {record.m_num_bases}, 0u);
            for (std::uint8_t byte : record.m_reserved) {
                EXPECT_EQ(byte, 0);
            }

            // A fixed 94-byte allocation inside the type slot.
            std::uint64_t size = 0;
            ASSERT_TRUE(fixture->isAddressValid(point->getAddress(), 0, &size));
            EXPECT_EQ(size, 94u);
            const TypeSlotRange range = getTypeSlotAddrRange(*fixture);
            EXPECT_GE(point->getAddress(), range.first);
            EXPECT_LT(point->getAddress(), range.second);

            EXPECT_EQ(point->getName(), "Point");
            EXPECT_EQ(point->getTypeName(), "Point");
            EXPECT_EQ(point->tryGetModuleName(), std::optional<std::string>("geo"));
            EXPECT_EQ(point->getModuleName(), "geo");
            EXPECT_EQ(point->getTypeId(), std::optional<std::string>("geo-point"));
            EXPECT_EQ(stored.tryGetModuleName(), std::nullopt);
            EXPECT_EQ(stored.getTypeId(), std::nullopt);
            EXPECT_EQ(test::descOf<InternalException>([&] { stored.getModuleName(); }),
                      "Module name not found for class S\n");

            EXPECT_EQ(point->fetchUID(), fixture->makeRelative(point->getAddress(), 2));
            EXPECT_EQ(point->getClassRef(), point->fetchUID() + 1);
            EXPECT_EQ(point->getUniqueAddress().getValue(), (point->getAddress() << 14) | 0x3FFF);
            const ObjectId id = point->getClassId();
            EXPECT_EQ(id.m_fixture_uuid, fixture->getUUID());
            EXPECT_EQ(id.m_address, point->getUniqueAddress());
            EXPECT_EQ(id.m_storage_class, StorageClass::TVX_CLASS);
        }

        // The record's stored layout: each field read at its byte offset.
        TEST(ClassTest, RecordFieldsSitAtTheirOffsets)
        {
            ClassBench bench;
            const auto base = bench.make("B");
            const auto type = bench.make("Point", "geo", "geo-point", ClassOptions::ACCESS_CONTROL, base);
            type->modify().header().incRef(false);
            type->modify().m_singleton_address = 0x123456789ULL;
            const o_class &record = *type->getData();
            const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
            auto at = [&](std::size_t offset, std::size_t width) {
                std::uint64_t value = 0;
                for (std::size_t i = 0; i < width; ++i) {
                    value |= std::uint64_t {bytes[offset + i]} << (8 * i);
                }
                return value;
            };
            EXPECT_EQ(at(0, 2), 1u);
            EXPECT_EQ(at(2, 2), 0u);
            // Tag references, then object references: the factory's one.
            EXPECT_EQ(std::uint64_t {record.m_ref_counter.get().second}, 1u);
            EXPECT_NE(at(4, 6), 0u);
            EXPECT_EQ(at(10, 8), std::uint64_t {record.m_uuid});
            auto &pool = bench.fixture()->getLimitedStringPool();
            EXPECT_EQ(pool.fetch(static_cast<std::uint32_t>(at(18, 4))), "Point");
            EXPECT_EQ(pool.fetch(static_cast<std::uint32_t>(at(22, 4))), "geo");
            EXPECT_EQ(pool.fetch(static_cast<std::uint32_t>(at(26, 4))), "geo-point");
            EXPECT_EQ(at(30, 4), 0u);
            EXPECT_EQ(at(34, 8), type->getMembersMatrix().getAddress());
            EXPECT_EQ(at(42, 8), Class::SlotTable(*bench.fixture(), record.m_slot_table).getAddress());
            EXPECT_EQ(at(50, 8), type->getSchema().getAddress());
            EXPECT_EQ(at(58, 4), 32u);
            EXPECT_EQ(at(62, 8), 0x123456789ULL);
            EXPECT_EQ(at(70, 4), base->getClassRef());
            EXPECT_EQ(at(74, 4), 1u);
            for (std::size_t offset = 78; offset < 94; ++offset) {
                EXPECT_EQ(bytes[offset], 0) << offset;
            }
        }

        TEST(ClassTest, FirstTwoRegularFieldsTakeACellAndASlotEach)
        {
            ClassBench bench;
            const auto point = bench.make("Point");
            EXPECT_EQ(pairsOf(point->addField("x", REGULAR)), (Pairs {{1, 2}, {65, 0}}));
            const auto [x, x_init] = point->findField("x");
            EXPECT_EQ(pairsOf(x), (Pairs {{1, 2}, {65, 0}}));
            EXPECT_FALSE(x_init);
            EXPECT_EQ(slotTableOf(*point), (std::vector<std::pair<unsigned, unsigned>> {{2, 0}}));
            EXPECT_EQ(point->getPrimaryKey(1), FieldID(1));

            EXPECT_EQ(pairsOf(point->addField("y", REGULAR)), (Pairs {{2, 2}, {129, 0}}));
            EXPECT_EQ(slotTableOf(*point), (std::vector<std::pair<unsigned, unsigned>> {{2, 0}}));
            EXPECT_EQ(point->getPrimaryKey(2), FieldID(2));
            EXPECT_EQ(point->getMembersMatrix().getRowCount(), 3u);
            EXPECT_EQ(point->getMembersMatrix().getItemCount(), 4u);

            EXPECT_EQ(point->getFidelity(0), 2u);
            EXPECT_EQ(point->getFidelity(1), 0u);
            EXPECT_EQ(point->getFidelity(7), 0u);
            EXPECT_TRUE(point->hasSlot("x", PACKED));
            EXPECT_TRUE(point->hasSlot("x", REGULAR));
            EXPECT_FALSE(point->hasSlot("x", 1));
            EXPECT_FALSE(point->hasSlot("z", PACKED));

            // A slot no name uses.
            EXPECT_EQ(point->getPrimaryKey(5), FieldID((5 << 6) + 1));

            struct Row
            {
                FieldID id;
                const char *name;
                unsigned fidelity;
            };
            for (const Row &row : {Row {FieldID(1), "x", 2}, Row {FieldID(65), "x", 0}, Row {FieldID(2), "y", 2},
                                   Row {FieldID(129), "y", 0}}) {
                const Class::Member member = point->getMember(row.id);
                EXPECT_EQ(member.m_name, row.name);
                EXPECT_EQ(member.m_fidelity, row.fidelity);
                EXPECT_EQ(member.getLongIndex(), row.id.getValue());
                EXPECT_EQ(point->getMember({row.id.getIndex(), row.id.getOffset()}).m_field_id, row.id);
            }
            EXPECT_EQ(point->getMember("y").m_field_id, FieldID(2));
            EXPECT_EQ(point->tryGetMember("q"), std::nullopt);
            EXPECT_EQ(point->tryGetMember(FieldID()), std::nullopt);
            EXPECT_EQ(point->tryGetMember(FieldID(3)), std::nullopt);
            EXPECT_EQ(test::descOf<InputException>([&] { point->getMember(FieldID(193)); }),
                      "Member slot not found: 3\n");
            EXPECT_EQ(test::descOf<InputException>([&] { point->getMember(Class::Position {0, 5}); }),
                      "Member slot not found: 0@5\n");
            EXPECT_EQ(test::descOf<InputException>([&] { point->getMember("q"); }),
                      "Field q not found in class Point\n");
            EXPECT_TRUE(point->findField("q").first.isEmpty());
        }

        TEST(ClassTest, NoneOrBoolFieldsGetOnlyAPackedCell)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            EXPECT_EQ(pairsOf(type->addField("flag", PACKED)), (Pairs {{1, 2}}));
            EXPECT_TRUE(type->hasSlot("flag", PACKED));
            EXPECT_FALSE(type->hasSlot("flag", REGULAR));
            // A later regular value gives it a slot of its own; the cell stays first.
            EXPECT_EQ(pairsOf(type->addField("flag", REGULAR)), (Pairs {{1, 2}, {65, 0}}));
            EXPECT_EQ(type->getMembersMatrix().getItemCount(), 2u);
        }

        TEST(ClassTest, TheTwentySecondPackedFieldOpensTheNextSlot)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            for (unsigned i = 0; i < 21; ++i) {
                const std::string name = "p" + std::to_string(i);
                EXPECT_EQ(pairsOf(type->addField(name.c_str(), PACKED)), (Pairs {{i + 1, 2}})) << name;
            }
            // A regular field between them takes the next row.
            EXPECT_EQ(pairsOf(type->addField("r", REGULAR)), (Pairs {{65, 2}, {129, 0}}));
            EXPECT_EQ(pairsOf(type->addField("p21", PACKED)), (Pairs {{66, 2}}));
            EXPECT_EQ(slotTableOf(*type), (std::vector<std::pair<unsigned, unsigned>> {{2, 0}, {2, 1}}));
            EXPECT_EQ(type->getFidelity(1), 2u);
            EXPECT_EQ(type->getFidelity(2), 0u);
            for (unsigned i = 0; i < 21; ++i) {
                const std::string name = "p" + std::to_string(i);
                EXPECT_EQ(pairsOf(type->findField(name.c_str()).first), (Pairs {{i + 1, 2}})) << name;
            }
            EXPECT_EQ(type->getMembersMatrix().findUnassignedKey(0), std::nullopt);
        }

        TEST(ClassTest, RenameKeepsFieldIdsAndRefusesAnExistingName)
        {
            ClassBench bench;
            auto &pool = bench.fixture()->getLimitedStringPool();
            const auto type = bench.make("Point");
            type->addField("a", REGULAR);
            type->addField("b", PACKED);
            const auto before = nameMapOf(*type);

            type->renameField("a", "c");
            EXPECT_EQ(nameMapOf(*type), (std::map<std::string, Pairs> {{"b", {{2, 2}}}, {"c", {{1, 2}, {65, 0}}}}));
            EXPECT_EQ(type->getMember(FieldID(65)).m_name, "c");
            EXPECT_EQ(pool.fetch(type->getMembersMatrix().get({0, 0}).m_name), "c");
            EXPECT_EQ(pool.fetch(type->getMembersMatrix().get({1, 0}).m_name), "c");
            // Neither cell refers to "a" any more.
            EXPECT_EQ(pool.get("a"), 0u);

            // Done before: nothing happens.
            type->renameField("a", "c");
            type->renameField("c", "c");
            EXPECT_EQ(type->findField("c").first.first().first, FieldID(1));

            EXPECT_EQ(test::descOf<InputException>([&] { type->renameField("q", "r"); }),
                      "Field q not found in class Point\n");
            // Onto a name the class has: refused, nothing changed.
            const auto renamed = nameMapOf(*type);
            EXPECT_EQ(test::descOf<InputException>([&] { type->renameField("c", "b"); }),
                      "Field b already exists in class Point\n");
            EXPECT_EQ(nameMapOf(*type), renamed);
            EXPECT_EQ(pool.fetch(type->getMembersMatrix().get({0, 0}).m_name), "c");
            EXPECT_EQ(pool.fetch(type->getMembersMatrix().get({0, 1}).m_name), "b");
            EXPECT_NE(before, renamed);
        }

        TEST(ClassTest, ReopeningRebuildsTheSameNameMap)
        {
            ClassBench bench;
            const auto type = bench.make("Point", "geo", nullptr, {}, nullptr, {"x", "q"});
            type->addField("x", REGULAR);
            type->addField("f", PACKED);
            for (unsigned i = 0; i < 22; ++i) {
                type->addField(("p" + std::to_string(i)).c_str(), PACKED);
            }
            type->addField("y", REGULAR);
            type->renameField("f", "g");
            EXPECT_TRUE(type->findField("x").second);
            EXPECT_TRUE(type->findField("q").second);

            const Class reopened(bench.fixture(), type->getAddress());
            EXPECT_EQ(nameMapOf(reopened), nameMapOf(*type));
            for (unsigned slot = 0; slot < 6; ++slot) {
                EXPECT_EQ(reopened.getFidelity(slot), type->getFidelity(slot)) << slot;
                EXPECT_EQ(reopened.getPrimaryKey(slot), type->getPrimaryKey(slot)) << slot;
            }
            EXPECT_EQ(reopened.fetchUID(), type->fetchUID());
            EXPECT_TRUE(reopened == *type);
            // Init vars come from the type bound later.
            EXPECT_FALSE(reopened.findField("x").second);
            EXPECT_TRUE(reopened.getInitVars().empty());
        }

        TEST(ClassTest, InitVarsMarkTheirNames)
        {
            ClassBench bench;
            const auto base = bench.make("Base", "geo", nullptr, {}, nullptr, {"a"});
            const auto type = bench.make("Point", "geo", nullptr, {}, base, {"b"});
            EXPECT_EQ(type->getInitVars(), (std::unordered_set<std::string> {"a", "b"}));
            type->addField("a", REGULAR);
            type->addField("c", REGULAR);
            EXPECT_TRUE(type->findField("a").second);
            EXPECT_FALSE(type->findField("c").second);
            EXPECT_TRUE(type->findField("b").second);
            EXPECT_TRUE(type->findField("b").first.isEmpty());

            const auto plain = bench.make("Plain");
            plain->addField("a", REGULAR);
            plain->addField("c", REGULAR);
            Class reopened(bench.fixture(), plain->getAddress());
            reopened.setInitVars({"c"});
            EXPECT_TRUE(reopened.findField("c").second);
            EXPECT_FALSE(reopened.findField("a").second);
        }

        TEST(ClassTest, AnotherWritersFieldsAppearAfterDetach)
        {
            ClassBench bench;
            const auto writer = bench.make("T");
            writer->addField("x", PACKED);
            const Class reader(bench.fixture(), writer->getAddress());
            EXPECT_FALSE(reader.findField("x").first.isEmpty());

            writer->addField("z", PACKED);
            // The reader's cache was refreshed once; it looks again only when asked to.
            EXPECT_TRUE(reader.findField("z").first.isEmpty());
            EXPECT_EQ(reader.getMember(FieldID(2)).m_name, "z");
            writer->addField("w", PACKED);
            EXPECT_TRUE(reader.hasSlot("w", PACKED));
            writer->addField("v", PACKED);
            reader.detach();
            EXPECT_EQ(pairsOf(reader.findField("v").first), (Pairs {{4, 2}}));
        }

        // Every location the class lists carries the name it is listed under.
        void expectEachNameOwnsItsCells(const Class &type)
        {
            std::set<std::uint32_t> seen;
            for (const auto &[name, member_id] : type.getMembers()) {
                for (const auto &[field_id, fidelity] : member_id) {
                    EXPECT_TRUE(seen.insert(field_id.getValue()).second) << name << " shares " << field_id.getValue();
                    const auto member = type.tryGetMember(field_id);
                    ASSERT_TRUE(member) << name;
                    EXPECT_EQ(member->m_name, name);
                    EXPECT_EQ(member->m_fidelity, fidelity) << name;
                }
            }
        }

        // A class whose rollback and detach the fixture runs, as the factory does.
        struct AtomicClassBench : ClassBench
        {
            AtomicClassBench()
            {
                m_type = make("Point");
                fixture()->addRollbackHandler([this] { m_type->rollback(); });
                fixture()->addDetachHandler([this] { m_type->detach(); });
            }

            void commit()
            {
                m_type->commit();
                m_bench.commit();
            }

            // Only compared, never reached.
            AtomicContext *ctx() { return reinterpret_cast<AtomicContext *>(this); }

            std::shared_ptr<Class> m_type;
        };

        TEST(ClassTest, FieldsOfACancelledSectionLeaveNoNameBehind)
        {
            // (packed fields before x, fields added in the section, then the
            // field added after the cancel)
            struct Case
            {
                unsigned packed_before;
                std::vector<std::pair<const char *, unsigned>> in_section;
                unsigned after;
            };
            // Eight full packed slots fill the matrix's row index: the section's
            // second cell of a new packed slot makes it grow and move.
            const std::vector<Case> cases = {
                {0, {{"a", REGULAR}}, REGULAR},
                {0, {{"a", PACKED}, {"b", REGULAR}}, PACKED},
                {0, {{"a", PACKED}, {"b", PACKED}, {"c", REGULAR}}, REGULAR},
                {8 * 21, {{"a", PACKED}, {"b", PACKED}, {"c", PACKED}}, PACKED},
            };
            for (std::size_t i = 0; i < cases.size(); ++i) {
                SCOPED_TRACE(i);
                AtomicClassBench bench;
                auto &type = *bench.m_type;
                for (unsigned p = 0; p < cases[i].packed_before; ++p) {
                    type.addField(("p" + std::to_string(p)).c_str(), PACKED);
                }
                type.addField("x", REGULAR);
                bench.commit();
                const auto before = nameMapOf(type);

                bench.fixture()->beginAtomic(bench.ctx());
                for (const auto &[name, fidelity] : cases[i].in_section) {
                    type.addField(name, fidelity);
                }
                bench.fixture()->cancelAtomic(bench.ctx());

                EXPECT_EQ(nameMapOf(type), before);
                for (const auto &[name, fidelity] : cases[i].in_section) {
                    EXPECT_TRUE(type.findField(name).first.isEmpty()) << name;
                    EXPECT_FALSE(type.hasSlot(name, fidelity)) << name;
                    EXPECT_EQ(type.tryGetMember(name), std::nullopt) << name;
                }
                // The cells the section took are free again and go to the new names.
                const Pairs x = pairsOf(type.findField("x").first);
                const MemberID y = type.addField("y", cases[i].after);
                type.addField("z", PACKED);
                if (cases[i].packed_before == 0) {
                    EXPECT_EQ(x, (Pairs {{1, 2}, {65, 0}}));
                    EXPECT_EQ(pairsOf(y), cases[i].after == REGULAR ? (Pairs {{2, 2}, {129, 0}}) : (Pairs {{2, 2}}));
                } else {
                    // x took slot 8's first cell and slot 9; y and z fill slot 8 on.
                    EXPECT_EQ(x, (Pairs {{(8 << 6) + 1, 2}, {(9 << 6) + 1, 0}}));
                    EXPECT_EQ(pairsOf(y), (Pairs {{(8 << 6) + 2, 2}}));
                }
                EXPECT_EQ(nameMapOf(type).size(), before.size() + 2);
                expectEachNameOwnsItsCells(type);

                bench.commit();
                const Class reopened(bench.fixture(), type.getAddress());
                EXPECT_EQ(nameMapOf(reopened), nameMapOf(type));
                expectEachNameOwnsItsCells(reopened);
            }
        }

        TEST(ClassTest, FieldsOfAKeptSectionStay)
        {
            AtomicClassBench bench;
            auto &type = *bench.m_type;
            type.addField("x", REGULAR);
            bench.commit();
            bench.fixture()->beginAtomic(bench.ctx());
            type.addField("a", REGULAR);
            bench.fixture()->endAtomic(bench.ctx());
            EXPECT_EQ(pairsOf(type.findField("a").first), (Pairs {{2, 2}, {129, 0}}));
            bench.commit();
            const Class reopened(bench.fixture(), type.getAddress());
            EXPECT_EQ(nameMapOf(reopened), nameMapOf(type));
            expectEachNameOwnsItsCells(reopened);
        }

        TEST(ClassTest, ClassReferencesAndTheirBounds)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            const TypeSlotRange range = getTypeSlotAddrRange(*bench.fixture());
            ASSERT_LT(range.first, range.second);
            EXPECT_EQ(classRef(range.first, range), 1u);
            EXPECT_EQ(classRef(range.second - 1, range), range.second - range.first);
            for (std::uint64_t outside : {range.second, range.first - 1, std::uint64_t {0}}) {
                EXPECT_EQ(test::descOf<BadAddressException>([&] { classRef(outside, range); }),
                          "Invalid address accessed\n")
                    << outside;
            }
            EXPECT_EQ(classRef(*type, range), type->getClassRef());
            EXPECT_EQ(classRefToAddress(type->getClassRef(), range), type->getAddress());
            EXPECT_EQ(classRefToAddress(1, range), range.first);
            EXPECT_EQ(type->getTypeSlotRange(), range);
        }

        TEST(ClassTest, NameVariants)
        {
            using Opt = std::optional<std::string>;
            struct Row
            {
                Opt type_id, name, module_name;
                int variant;
                Opt expected;
            };
            const std::vector<Row> rows = {
                {"geo-point", "Point", "geo", 0, "geo-point"},
                {"geo-point", "Point", "geo", 1, "cls:Point.pkg:geo"},
                {"geo-point", "Point", "geo", 2, std::nullopt},
                {"geo-point", "Point", "geo", 3, std::nullopt},
                {std::nullopt, "Point", "geo", 0, std::nullopt},
                {std::nullopt, "Point", std::nullopt, 1, "cls:Point"},
                {"", "Point", std::nullopt, 0, ""},
            };
            for (const Row &row : rows) {
                EXPECT_EQ(getNameVariant(row.type_id, row.name, row.module_name, "extra", row.variant), row.expected)
                    << row.variant;
            }
            for (int variant : {4, -1}) {
                EXPECT_EQ(test::descOf<InputException>(
                              [&] { getNameVariant(Opt("geo-point"), Opt("Point"), Opt("geo"), std::nullopt, variant); }),
                          "Invalid type name variant id: " + std::to_string(variant) + "\n");
            }

            ClassBench bench;
            const auto point = bench.make("Point", "geo", "geo-point");
            const auto plain = bench.make("Point", std::nullopt);
            EXPECT_EQ(getNameVariant(*point, 0), Opt("geo-point"));
            EXPECT_EQ(getNameVariant(*point, 1), Opt("cls:Point.pkg:geo"));
            EXPECT_EQ(getNameVariant(*plain, 0), std::nullopt);
            EXPECT_EQ(getNameVariant(*plain, 1), Opt("cls:Point"));
            EXPECT_EQ(getNameVariant(*plain, 3), std::nullopt);
            EXPECT_EQ(test::descOf<InputException>([&] { getNameVariant(*plain, 4); }),
                      "Invalid type name variant id: 4\n");
        }

        TEST(ClassTest, InstanceCountIsTheObjectReferencesLessTheFactorys)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            const auto total = type->getTotalFunc();
            // A record at 0 (no factory reference either) counts no instances.
            EXPECT_EQ(total(), 0u);
            addObjectRefs(*type, 1);
            EXPECT_EQ(total(), 0u);
            addObjectRefs(*type, 1);
            EXPECT_EQ(total(), 1u);
            addObjectRefs(*type, 3);
            EXPECT_EQ(total(), 4u);
        }

        TEST(ClassTest, SchemaCountsPackedCellsAndRegularSlotsUnderOneKey)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            type->addField("x", REGULAR);  // cell (0, 0) FieldID 1, slot 1
            type->addField("y", PACKED);   // cell (0, 1) FieldID 2
            addObjectRefs(*type, 3);       // two instances

            // Cell 0 None and present, cell 1 deleted (3) and present: one count.
            const std::uint64_t word = (0u | 4u) | ((3u | 4u) << 3);
            type->addToSchema(0, StorageClass::PACK_2, word);
            // The regular slot of x counts under its packed cell.
            type->addToSchema(XValue(1, StorageClass::INT64, 7));
            // Neither is ever counted.
            type->addToSchema(1, StorageClass::UNDEFINED, 0);
            type->addToSchema(1, StorageClass::DELETED, 0);
            type->flush();
            auto &schema = type->getSchema();
            const auto types = schema.getAllTypes(FieldID(1));
            EXPECT_EQ(std::set<SchemaTypeId>(types.begin(), types.end()), (std::set<SchemaTypeId> {NONE_T, INT_T}));
            EXPECT_EQ(test::descOf<InternalException>([&] { schema.getAllTypes(FieldID(2)); }),
                      "Index (0,1) not found\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { schema.getAllTypes(FieldID(65)); }),
                      "Index (1,0) not found\n");

            // A changed packed value: False replaces None in cell 0, y set to True.
            const std::uint64_t next = (1u | 4u) | ((2u | 4u) << 3);
            const XValue values[] = {XValue(0, StorageClass::PACK_2, word)};
            type->updateSchema(values, values + 1, false);
            type->addToSchema(0, StorageClass::PACK_2, next);
            type->updateSchema(FieldID(65), REGULAR, INT_T, INT_T);
            type->removeFromSchema(1, StorageClass::INT64, 7);
            type->flush();
            const auto x_types = schema.getAllTypes(FieldID(1));
            EXPECT_EQ(std::count(x_types.begin(), x_types.end(), BOOL_T), 1);
            EXPECT_EQ(schema.getAllTypes(FieldID(2)), (std::vector<SchemaTypeId> {BOOL_T}));

            std::map<std::string, std::pair<SchemaTypeId, std::size_t>> seen;
            type->addField("z", REGULAR);
            type->getSchema([&](const std::string &name, SchemaTypeId primary, const std::vector<SchemaTypeId> &all) {
                seen[name] = {primary, all.size()};
            });
            EXPECT_EQ(seen.size(), 3u);
            EXPECT_EQ(seen["x"].first, schema.getPrimaryType(FieldID(1)));
            EXPECT_EQ(seen["x"].second, x_types.size());
            EXPECT_EQ(seen["y"], std::make_pair(BOOL_T, std::size_t {1}));
            // A field without any count.
            EXPECT_EQ(seen["z"], std::make_pair(SchemaTypeId {0}, std::size_t {0}));
        }

        // A key answers what findField gave for it until the name map changes in
        // any way; then it is missed until it is recorded again.
        TEST(ClassTest, FieldKeysAnswerUntilTheNameMapChanges)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            type->addField("a", REGULAR);
            const int key_a = 0, key_b = 0;
            const Pairs unknown = pairsOf(MemberID());
            auto record = [&](const int &key, const char *name) { type->addFieldKey(&key, type->findField(name)); };
            auto answer = [&](const int &key) -> std::optional<Pairs> {
                const auto *field = type->findFieldByKey(&key);
                return field ? std::optional<Pairs>(pairsOf(field->first)) : std::nullopt;
            };
            EXPECT_EQ(answer(key_a), std::nullopt);
            record(key_a, "a");
            record(key_b, "b");
            EXPECT_EQ(answer(key_a), (Pairs {{1, 2}, {65, 0}}));
            EXPECT_EQ(answer(key_b), unknown);
            const std::vector<std::pair<const char *, std::function<void()>>> changes = {
                {"a field added", [&] { type->addField("b", PACKED); }},
                {"a rename", [&] { type->renameField("b", "c"); }},
                {"init vars", [&] { type->setInitVars({"b"}); }},
                {"a rollback", [&] { type->rollback(); }},
                {"a detach", [&] { type->detach(); }},
                {"keys forgotten", [] { Class::forgetFieldKeys(); }},
            };
            for (const auto &[what, change] : changes) {
                record(key_a, "a");
                record(key_b, "b");
                ASSERT_NE(answer(key_a), std::nullopt) << what;
                // The mark of the names: only forgetting the keys leaves them as they were.
                const std::uint64_t names = type->getNamesStamp();
                ASSERT_TRUE(type->namesUnchangedSince(names)) << what;
                change();
                EXPECT_EQ(answer(key_a), std::nullopt) << what;
                EXPECT_EQ(answer(key_b), std::nullopt) << what;
                EXPECT_EQ(type->namesUnchangedSince(names), std::string(what) == "keys forgotten") << what;
            }
            // Recorded again, they give what the map holds now.
            record(key_a, "a");
            record(key_b, "b");
            EXPECT_EQ(answer(key_a), (Pairs {{1, 2}, {65, 0}}));
            EXPECT_EQ(answer(key_b), unknown);
            EXPECT_TRUE(type->findFieldByKey(&key_b)->second);
        }

        // The fields noted read are listed once each, in the order first noted, up
        // to READ_FIELDS; the list is empty from any change of the name map on,
        // until fields are noted again: to a new list, or to the old one when the
        // names turned out unchanged (a read-write prefix's detach).
        TEST(ClassTest, ReadFieldsAreListedUntilTheNameMapChanges)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            const char *const names[] = {"a", "b", "c", "d", "e"};
            for (const char *name : names) {
                type->addField(name, REGULAR);
            }
            auto listed = [&] {
                std::size_t count = 0;
                const auto *fields = type->readFields(count);
                std::vector<Pairs> seen;
                for (std::size_t i = 0; fields && i < count; ++i) {
                    seen.push_back(pairsOf(fields[i].first));
                }
                return seen;
            };
            auto pairs = [&](std::initializer_list<const char *> of) {
                std::vector<Pairs> seen;
                for (const char *name : of) {
                    seen.push_back(pairsOf(type->findField(name).first));
                }
                return seen;
            };
            auto note = [&](std::initializer_list<const char *> of) {
                for (const char *name : of) {
                    type->noteReadField(type->findField(name));
                }
            };
            EXPECT_EQ(listed(), std::vector<Pairs> {});
            // An unknown name has no location to read ahead.
            note({"c", "a", "c", "zz", "a", "b", "e", "d"});
            ASSERT_EQ(Class::READ_FIELDS, 4u);
            EXPECT_EQ(listed(), pairs({"c", "a", "b", "e"}));
            const struct
            {
                const char *what;
                std::function<void()> change;
                bool names_kept;
            } changes[] = {
                {"a field added", [&] { type->addField("f", PACKED); }, false},
                {"a rename", [&] { type->renameField("f", "g"); }, false},
                {"init vars", [&] { type->setInitVars({"b"}); }, false},
                {"a rollback", [&] { type->rollback(); }, false},
                {"a detach", [&] { type->detach(); }, true},
                {"keys forgotten", [] { Class::forgetFieldKeys(); }, false},
            };
            for (const auto &row : changes) {
                note({"b", "a"});
                ASSERT_FALSE(listed().empty()) << row.what;
                row.change();
                EXPECT_EQ(listed(), std::vector<Pairs> {}) << row.what;
                note({"d"});
                EXPECT_EQ(listed(), row.names_kept ? pairs({"b", "a", "d"}) : pairs({"d"})) << row.what;
                type->forgetFieldKeys();
            }
            // One turn in RELEARN_EVERY empties the list; none is given without one.
            EXPECT_FALSE(type->takeReadAheadTurn());
            note({"a", "b"});
            std::uint32_t turns = 0;
            for (; turns < Class::RELEARN_EVERY && type->takeReadAheadTurn(); ++turns) {
                ASSERT_EQ(listed(), pairs({"a", "b"}));
            }
            EXPECT_EQ(turns, Class::RELEARN_EVERY - 1);
            EXPECT_EQ(listed(), std::vector<Pairs> {});
        }

        TEST(ClassTest, PositionalValuesCountFromTheirFirstSlot)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            type->addField("a", REGULAR);  // slot 1, key 1
            type->addField("b", REGULAR);  // slot 2, key 2
            addObjectRefs(*type, 2);
            type->updateSchema(1, {StorageClass::INT64, StorageClass::NONE}, {5, 0}, true);
            type->addToSchema(FieldID(129), REGULAR, NONE_T);
            type->removeFromSchema(FieldID(129), REGULAR, NONE_T);
            type->flush();
            EXPECT_EQ(type->getSchema().getAllTypes(FieldID(1)), (std::vector<SchemaTypeId> {INT_T}));
            EXPECT_EQ(type->getSchema().getAllTypes(FieldID(2)), (std::vector<SchemaTypeId> {NONE_T}));
            // Rolled back before a flush: nothing counted.
            type->addToSchema(FieldID(129), REGULAR, INT_T);
            type->rollback();
            type->flush();
            EXPECT_EQ(type->getSchema().getAllTypes(FieldID(2)), (std::vector<SchemaTypeId> {NONE_T}));
        }

        using SchemaSeen = std::map<std::string, std::pair<SchemaTypeId, std::vector<SchemaTypeId>>>;

        SchemaSeen schemaOf(Class &type)
        {
            type.flush();
            SchemaSeen seen;
            type.getSchema([&](const std::string &name, SchemaTypeId primary, const std::vector<SchemaTypeId> &all) {
                seen[name] = {primary, all};
            });
            return seen;
        }

        // A new instance counts as its own values say, whatever instance of the
        // class was counted before it: the same storage classes from another first
        // slot, another packed word, index entries of other slots or classes.
        TEST(ClassTest, EachNewInstanceCountsItsOwnLayout)
        {
            struct Instance
            {
                unsigned first_slot;
                std::vector<StorageClass> classes;
                std::vector<std::uint64_t> values;
                std::vector<XValue> index;
            };
            constexpr std::uint64_t NONE_X = 0u | 4u, TRUE_Y = (2u | 4u) << 3, FALSE_X = 1u | 4u;
            const std::vector<Instance> instances = {
                {1, {StorageClass::INT64, StorageClass::INT64}, {5, 6}, {}},
                {1, {StorageClass::INT64, StorageClass::INT64}, {7, 8}, {}},
                {0, {StorageClass::PACK_2, StorageClass::INT64}, {NONE_X | TRUE_Y, 1}, {}},
                {0, {StorageClass::PACK_2, StorageClass::INT64}, {FALSE_X, 1}, {}},
                {0, {StorageClass::PACK_2, StorageClass::INT64}, {FALSE_X, 2}, {}},
                {2, {StorageClass::INT64}, {1}, {}},
                {1, {StorageClass::INT64}, {1}, {}},
                {1, {}, {}, {XValue(2, StorageClass::INT64, 3)}},
                {1, {}, {}, {XValue(1, StorageClass::INT64, 3)}},
                {1, {}, {}, {XValue(1, StorageClass::FP_NUMERIC64, 0)}},
                {1, {StorageClass::NONE}, {0}, {XValue(2, StorageClass::FP_NUMERIC64, 0)}},
                {1, {StorageClass::NONE}, {0}, {XValue(2, StorageClass::INT64, 0)}},
                {1, {StorageClass::DELETED, StorageClass::INT64}, {0, 4}, {}},
                {1, {StorageClass::INT64, StorageClass::INT64}, {5, 6}, {}},
                {1, {StorageClass::INT64, StorageClass::FP_NUMERIC64}, {5, 0}, {}},
                {0, {StorageClass::PACK_2, StorageClass::INT64}, {NONE_X | TRUE_Y, 1}, {}},
                {0, {StorageClass::PACK_2, StorageClass::FP_NUMERIC64}, {NONE_X | TRUE_Y, 0}, {}},
                {0, {StorageClass::PACK_2, StorageClass::FP_NUMERIC64}, {FALSE_X, 0}, {}},
                {0, {StorageClass::PACK_2, StorageClass::FP_NUMERIC64}, {NONE_X | TRUE_Y, 0}, {}},
            };
            ClassBench bench;
            // `made` counts each instance at once, `counted` value by value.
            const auto made = bench.make("A");
            const auto counted = bench.make("B");
            for (const auto &type : {made, counted}) {
                type->addField("x", REGULAR);  // cell 1, slot 1
                type->addField("y", PACKED);   // cell 2
                type->addField("z", REGULAR);  // cell 3, slot 2
            }
            for (std::size_t i = 0; i < instances.size(); ++i) {
                SCOPED_TRACE(i);
                const Instance &each = instances[i];
                addObjectRefs(*made, 1);
                addObjectRefs(*counted, 1);
                const XValue *index = each.index.data();
                made->addInstanceToSchema(each.first_slot, each.classes, each.values, index, index + each.index.size());
                counted->updateSchema(each.first_slot, each.classes, each.values, true);
                counted->updateSchema(index, index + each.index.size(), true);
                ASSERT_EQ(schemaOf(*made), schemaOf(*counted));
            }
        }

        // A slot a cancelled section gave a name goes to another name afterwards:
        // an instance of the same values counts under the new name.
        TEST(ClassTest, AnInstanceAfterACancelCountsUnderTheSlotsNewName)
        {
            AtomicClassBench bench;
            auto &type = *bench.m_type;
            type.addField("x", REGULAR);  // cell 1, slot 1
            bench.commit();
            const std::vector<StorageClass> classes = {StorageClass::INT64, StorageClass::INT64};
            const std::vector<std::uint64_t> values = {1, 2};
            bench.fixture()->beginAtomic(bench.ctx());
            type.addField("a", PACKED);   // cell 2
            type.addField("b", REGULAR);  // cell 3, slot 2
            addObjectRefs(type, 1);
            type.addInstanceToSchema(1, classes, values, nullptr, nullptr);
            bench.fixture()->cancelAtomic(bench.ctx());

            type.addField("d", REGULAR);  // cell 2, slot 2
            addObjectRefs(type, 1);
            type.addInstanceToSchema(1, classes, values, nullptr, nullptr);
            const SchemaSeen seen = schemaOf(type);
            EXPECT_EQ(seen.count("b"), 0u);
            EXPECT_EQ(seen.at("d").second, (std::vector<SchemaTypeId> {INT_T}));
            EXPECT_EQ(seen.at("x").second, (std::vector<SchemaTypeId> {INT_T}));
        }

        TEST(ClassTest, OptionsBasesAndAccessControl)
        {
            ClassBench bench;
            const auto root = bench.make("Root");
            const auto base = bench.make("Base", "geo", nullptr, {}, root);
            const auto type =
                bench.make("T", "geo", nullptr, {ClassOptions::NO_DEFAULT_TAGS, ClassOptions::ACCESS_CONTROL}, base);
            EXPECT_EQ(root->getNumBases(), 0u);
            EXPECT_EQ(base->getNumBases(), 1u);
            EXPECT_EQ(type->getNumBases(), 2u);
            EXPECT_EQ(std::uint32_t {(*type)->m_base_class_ref}, base->getClassRef());
            EXPECT_EQ(type->tryGetBaseClass(), base);
            EXPECT_EQ(type->getBaseClassPtr(), base.get());
            EXPECT_EQ(root->tryGetBaseClass(), nullptr);

            EXPECT_TRUE(type->isBaseClass(*type));
            EXPECT_TRUE(type->isBaseClass(*root));
            EXPECT_FALSE(root->isBaseClass(*type));
            const Class same(bench.fixture(), root->getAddress());
            EXPECT_TRUE(type->isBaseClass(same));

            // Stored access control reaches every base at run time.
            EXPECT_TRUE(type->hasOwnAccessControl());
            EXPECT_TRUE(type->isAccessControl());
            EXPECT_TRUE(base->isAccessControl());
            EXPECT_TRUE(root->isAccessControl());
            EXPECT_FALSE(base->hasOwnAccessControl());
            EXPECT_TRUE(type->isNoDefaultTags());
            EXPECT_FALSE(type->assignDefaultTags());
            EXPECT_FALSE(type->isSingleton());
            EXPECT_FALSE(type->isImmutable());

            const auto other = bench.make("O");
            other->setRuntimeFlags(FlagSet<python::MemoOptions>::fromValue(1));
            EXPECT_FALSE(other->isAccessControl());
            other->setRuntimeFlags(FlagSet<python::MemoOptions>::fromValue(0x20));
            EXPECT_TRUE(other->isAccessControl());
            EXPECT_FALSE(other->hasOwnAccessControl());
            const auto own = bench.make("P");
            own->setOwnAccessControl();
            EXPECT_TRUE(own->hasOwnAccessControl());
            EXPECT_TRUE(own->isAccessControl());
            EXPECT_EQ(std::uint32_t {(*own)->m_options}, 0x20u);
            EXPECT_TRUE(Class(bench.fixture(), own->getAddress()).isAccessControl());
        }

        TEST(ClassTest, SingletonAddress)
        {
            ClassBench bench;
            const auto single = bench.make("S", "geo", nullptr, ClassOptions::SINGLETON);
            const auto plain = bench.make("P");
            EXPECT_TRUE(single->isSingleton());
            EXPECT_FALSE(single->isExistingSingleton());
            EXPECT_EQ(test::descOf<InternalException>([&] { single->getSingletonObjectId(); }),
                      "Singleton object not found for class S\n");

            const UniqueAddress object(0x10000, 5);
            single->modify().m_singleton_address = object.getValue();
            plain->modify().m_singleton_address = object.getValue();
            EXPECT_TRUE(single->isExistingSingleton());
            EXPECT_FALSE(plain->isExistingSingleton());
            EXPECT_FALSE(plain->isExistingSingleton(12345));
            EXPECT_EQ(single->getSingletonAddress(), 0x10000u);
            const ObjectId id = single->getSingletonObjectId();
            EXPECT_EQ(id.m_fixture_uuid, bench.fixture()->getUUID());
            EXPECT_EQ(id.m_address, object);
            EXPECT_EQ(id.m_storage_class, StorageClass::OBJECT_REF);

            single->unlinkSingleton();
            EXPECT_FALSE(single->isExistingSingleton());
            EXPECT_EQ(std::uint64_t {(*single)->m_singleton_address}, 0u);
        }

        TEST(ClassTest, EqualityNeedsTheSameFixtureAndAddress)
        {
            ClassBench first;
            ClassBench second;
            const auto a = first.make("T");
            const auto b = first.make("T");
            const auto c = second.make("T");
            EXPECT_TRUE(*a == Class(first.fixture(), a->getAddress()));
            EXPECT_TRUE(*a != *b);
            // Fresh prefixes place their first class alike.
            EXPECT_EQ(a->getAddress(), c->getAddress());
            EXPECT_NE(first.fixture()->getUUID(), second.fixture()->getUUID());
            EXPECT_TRUE(*a != *c);
        }

        // The prefix file's lock needs the interpreter.
        class ClassFileTest : public test::LockedPythonTest
        {
        };

        // Committed through a workspace over a prefix file and opened again by a
        // new workspace, read-only.
        TEST_F(ClassFileTest, CommittedClassOpensAgainFromItsFile)
        {
            test::TempDir dir("tvx-class");
            std::uint64_t address = 0;
            std::map<std::string, Pairs> members;
            std::uint32_t uid = 0;
            {
                Workspace ws(dir.path().string());
                auto fixture = ws.getFixtureEx("p", AccessType::READ_WRITE);
                {
                    Class type(fixture, "Point", "geo", "geo-point", "p", {}, ClassOptions::SINGLETON, nullptr);
                    type.addField("x", REGULAR);
                    type.addField("flag", PACKED);
                    type.addField("y", REGULAR);
                    type.renameField("y", "z");
                    addObjectRefs(type, 2);
                    type.addToSchema(XValue(1, StorageClass::INT64, 3));
                    type.flush();
                    type.commit();
                    address = type.getAddress();
                    members = nameMapOf(type);
                    uid = type.fetchUID();
                }
                fixture.reset();
                ASSERT_TRUE(ws.commit());
                ws.close(false);
            }
            Workspace ws(dir.path().string());
            auto fixture = ws.getFixtureEx("p", AccessType::READ_ONLY);
            {
                const Class type(fixture, address);
                EXPECT_EQ(type.getName(), "Point");
                EXPECT_EQ(type.getModuleName(), "geo");
                EXPECT_EQ(type.getTypeId(), std::optional<std::string>("geo-point"));
                EXPECT_TRUE(type.isSingleton());
                EXPECT_EQ(type.fetchUID(), uid);
                EXPECT_EQ(nameMapOf(type), members);
                EXPECT_EQ(members.at("z"), (Pairs {{3, 2}, {129, 0}}));
                EXPECT_EQ(slotTableOf(type), (std::vector<std::pair<unsigned, unsigned>> {{2, 0}}));
                EXPECT_EQ(type.getTotalFunc()(), 1u);
                EXPECT_EQ(const_cast<Class &>(type).getSchema().getAllTypes(FieldID(1)),
                          (std::vector<SchemaTypeId> {INT_T}));
            }
            fixture.reset();
            ws.close(false);
        }

        TEST(ClassTest, ARecordWithoutItsPartsDoesNotOpen)
        {
            ClassBench bench;
            const auto type = bench.make("T");
            const o_class &record = *type->getData();
            const std::vector<std::uint64_t> parts = {record.m_members, record.m_slot_table, record.m_schema};
            for (std::size_t part = 0; part < parts.size(); ++part) {
                auto set = [&](std::size_t which, std::uint64_t value) {
                    o_class &stored = type->modify();
                    (which == 0 ? stored.m_members : which == 1 ? stored.m_slot_table : stored.m_schema) = value;
                };
                set(part, 0);
                EXPECT_EQ(test::descOf<InternalException>([&] { Class(bench.fixture(), type->getAddress()); }),
                          "Use of the uninitialized v_object\n")
                    << part;
                set(part, parts[part]);
            }
            EXPECT_NO_THROW(Class(bench.fixture(), type->getAddress()));
        }

        // The data-block factories of the class's two block-vector item types:
        // one row per block class, each making and opening blocks of its class.
        template <typename Vector> void expectCompleteFactoryTable()
        {
            const auto &table = Vector::m_interface_array;
            ASSERT_EQ(table.size(), std::size_t {Vector::MAX_BCLASS} + 1);
            for (std::size_t bclass = 0; bclass < table.size(); ++bclass) {
                EXPECT_NE(table[bclass].m_create_new, nullptr);
                EXPECT_NE(table[bclass].m_create_existing, nullptr);
                EXPECT_EQ(table[bclass].m_get_bclass(), bclass);
            }
        }

        TEST(ClassTest, BlockVectorFactoryTablesOfTheSlotTableAndTheMembersMatrix)
        {
            expectCompleteFactoryTable<Class::SlotTable>();
            expectCompleteFactoryTable<Class::MembersMatrix::VectorT>();
        }

        class ClassWithFactoryTest : public test::LockedPythonTest
        {
        protected:
            ClassBench m_bench;
            ClassFactory &m_factory = m_bench.fixture()->addResourceAs<ClassFactory>(m_bench.fixture());
        };

        TEST_F(ClassWithFactoryTest, ReopeningFindsTheBaseChainThroughTheFactory)
        {
            const auto root = m_bench.make("Root", "geo", nullptr, ClassOptions::ACCESS_CONTROL);
            const auto base = m_bench.make("Base", "geo", nullptr, {}, root);
            const auto type = m_bench.make("T", "geo", nullptr, {}, base, {"x"});
            type->addField("x", REGULAR);

            const Class reopened(m_bench.fixture(), type->getAddress());
            ASSERT_NE(reopened.getBaseClassPtr(), nullptr);
            EXPECT_TRUE(*reopened.getBaseClassPtr() == *base);
            ASSERT_NE(reopened.getBaseClassPtr()->getBaseClassPtr(), nullptr);
            EXPECT_TRUE(*reopened.getBaseClassPtr()->getBaseClassPtr() == *root);
            EXPECT_EQ(reopened.getNumBases(), 2u);
            EXPECT_TRUE(reopened.isBaseClass(*root));
            EXPECT_EQ(nameMapOf(reopened), nameMapOf(*type));
            // The factory keeps the bases it opened.
            const auto item = m_factory.getTypeByClassRef(base->getClassRef());
            EXPECT_EQ(item.m_class.get(), reopened.getBaseClassPtr());
            // The root's stored access control reaches it, not its derived classes.
            EXPECT_TRUE(reopened.getBaseClassPtr()->getBaseClassPtr()->isAccessControl());
            EXPECT_FALSE(reopened.isAccessControl());
        }

        TEST_F(ClassWithFactoryTest, DamagedBaseReferencesAreRefused)
        {
            auto &fixture = m_bench.fixture();
            const auto type = m_bench.make("T");
            const TypeSlotRange range = getTypeSlotAddrRange(*fixture);
            // A record naming an enum record as its base.
            const Enum color(fixture, "Color", "app", {"red"}, nullptr);
            type->modify().m_base_class_ref = classRef(color.getAddress(), range);
            type->modify().m_num_bases = 1;
            EXPECT_EQ(test::descOf<InputException>([&] { Class(fixture, type->getAddress()); }),
                      "Class not found: " + std::to_string(color.getAddress()) + "\n");
            // A record naming itself, directly or through another class.
            const auto other = m_bench.make("O");
            other->modify().m_base_class_ref = type->getClassRef();
            for (std::uint32_t ref : {type->getClassRef(), other->getClassRef()}) {
                type->modify().m_base_class_ref = ref;
                EXPECT_EQ(test::descOf<IOException>([&] { Class(fixture, type->getAddress()); }),
                          "Data decoding error: corrupt data detected\n")
                    << ref;
            }
        }

    }
}
