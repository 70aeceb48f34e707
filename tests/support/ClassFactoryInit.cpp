/*
 * Attaches a class factory to a fixture, creating it for a new prefix or reopening it by its
 * catalogued address, then ties it to the fixture's lifecycle through handlers.
 */
#include "support/ClassFactoryInit.hpp"

#include "object_model/ObjectCatalogue.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace tvx::test
{

    void addClassFactory(swine_ptr<Fixture> &fixture, bool is_new, bool, bool)
    {
        using object_model::ClassFactory;
        auto &catalogue = fixture->getObjectCatalogue();
        ClassFactory *factory = nullptr;
        if (is_new) {
            GC0::registerTypes<object_model::Class>();
            fixture->createGC0(fixture);
            factory = &fixture->addResourceAs<ClassFactory>(fixture);
            // Records the new factory in the catalogue, where the other branch looks it up on a
            // later open.
            catalogue.addUnique(*factory);
        } else {
            const auto address = object_model::ObjectCatalogue::addressOf(catalogue.findUnique<ClassFactory>());
            factory = &fixture->addResourceAs<ClassFactory>(fixture, address);
        }
        // The handlers capture a plain pointer, so the factory must live as long as they can run.
        fixture->addFlushHandler([factory] { factory->flush(); });
        fixture->addCloseHandler([factory](bool commit) {
            // A close without commit leaves the factory uncommitted.
            if (commit) {
                factory->commit();
            }
        });
        fixture->addDetachHandler([factory] { factory->detach(); });
        fixture->addRollbackHandler([factory] { factory->rollback(); });
    }

}
