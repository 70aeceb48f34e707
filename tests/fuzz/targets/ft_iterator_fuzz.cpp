// A serialised query as a caller passes it in (deserializeFT_Iterator): tag-index
// leaves, range-index leaves, the joins and fixed keys, nested. One that decodes is
// walked, written again, and its written form decodes too.
#include "fuzz/query_space.hpp"

// Checks that a decoded query survives a round trip. fuzzOne decodes the input against the
// snapshot of the QuerySpace, writes the query out, drains it, then decodes the written bytes
// against the same space and drains that result as well. fuzzSeeds serialises queries made from
// that space, from single leaves to nested joins, with no leading tag byte, since here the whole
// input is the query.
TVX_FUZZ_TARGET(ft_iterator)

namespace
{
    using namespace tvx;
    using tvx::fuzz::QuerySpace;
    using It = FT_Iterator<UniqueAddress>;

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        QuerySpace &space = QuerySpace::get();
        const serial::Buffer bytes = tvx::fuzz::bufferOf(data, size);
        auto at = bytes.cbegin();
        auto query = deserializeFT_Iterator<UniqueAddress>(space.snapshot(), at, bytes.cend());
        tvx::fuzz::check(at >= bytes.cbegin() && at <= bytes.cend(), "cursor inside the bytes");
        // A null query is an accepted outcome; the cursor has been checked by then all the same.
        if (!query) {
            return;
        }
        serial::Buffer again;
        // Written before draining, so the bytes describe the query before the walk has touched it.
        query->serialize(again);
        tvx::fuzz::drain(*query);
        auto from = again.cbegin();
        auto back = deserializeFT_Iterator<UniqueAddress>(space.snapshot(), from, again.cend());
        // Checked before back is tested: even if the second decoding yields null, it must have
        // consumed all the written bytes.
        tvx::fuzz::check(from == again.cend(), "a written query reads back whole");
        if (back) {
            tvx::fuzz::drain(*back);
        }
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        QuerySpace &space = QuerySpace::get();
        std::vector<tvx::fuzz::Bytes> seeds;
        seeds.push_back(tvx::fuzz::serialized(*space.leaf(QuerySpace::tagA())));
        seeds.push_back(tvx::fuzz::serialized(*QuerySpace::fixed({9, 3, 5})));
        {
            FT_JoinANDIterator<UniqueAddress, true>::List members;
            members.push_back(space.leaf(QuerySpace::tagA()));
            members.push_back(space.leaf(QuerySpace::tagB()));
            seeds.push_back(tvx::fuzz::serialized(FT_JoinANDIterator<UniqueAddress, true>(std::move(members), -1)));
        }
        {
            FT_JoinORXIterator<UniqueAddress>::Iterators inner;
            inner.push_back(QuerySpace::fixed({1, 3, 5}));
            inner.push_back(space.leaf(QuerySpace::tagB()));
            FT_ANDNOTIterator<UniqueAddress>::Iterators parts;
            parts.push_back(std::make_unique<FT_JoinORXIterator<UniqueAddress>>(std::move(inner), -1, false));
            // Key 3 is also in the fixed list of the first part, so the two parts overlap.
            parts.push_back(QuerySpace::fixed({3}));
            seeds.push_back(tvx::fuzz::serialized(FT_ANDNOTIterator<UniqueAddress>(std::move(parts), -1)));
        }
        {
            FT_JoinORXIterator<UniqueAddress>::Iterators inner;
            // The member and its join both get 1 here, where the joins above get -1.
            inner.push_back(QuerySpace::fixed({5}, 1));
            seeds.push_back(tvx::fuzz::serialized(FT_JoinORXIterator<UniqueAddress>(std::move(inner), 1, true)));
        }
        seeds.push_back(tvx::fuzz::serialized(*space.factory({2, true, 8, false}, true).createFTIterator()));
        seeds.push_back(tvx::fuzz::serialized(*space.factory({}, false).createFTIterator()));
        return seeds;
    }
}
