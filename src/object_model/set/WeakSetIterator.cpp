#include "object_model/set/WeakSetIterator.hpp"

#include <utility>

#include "bindings/python/MemoExpiredRef.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    WeakSetIterator::WeakSetIterator(WeakSet::const_iterator iterator, const WeakSet &set, PyObject *lang_owner)
        : super_t(std::move(iterator), set, lang_owner)
    {
        try {
            prefetchNext();
        } catch (...) {
            // The walk is past the member that failed: its failure is the first
            // read's, as for any later member, and the iterator can go on.
            m_failure = std::current_exception();
        }
    }

    // The prefetched object goes before the index handles it was read through.
    WeakSetIterator::~WeakSetIterator() { m_prefetched.reset(); }

    void WeakSetIterator::prefetchNext()
    {
        m_prefetched.reset();
        // Stays set when an unload fails: the next read goes on past that member.
        m_fetch_pending = true;
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        while (!m_is_end) {
            const std::uint64_t hash = m_current_hash;
            const o_typed_item item = m_current;
            // Past the member first: one that fails to unload is not met again.
            advance();
            ObjectSharedPtr object = m_collection->unloadItem(fixture, item);
            if (!python::MemoExpiredRef_Check(object.get())) {
                m_prefetched = std::move(object);
                m_prefetched_hash = hash;
                m_prefetched_item = item;
                m_fetch_pending = false;
                return;
            }
        }
        m_fetch_pending = false;
    }

    bool WeakSetIterator::is_end()
    {
        if (m_failure) {
            std::rethrow_exception(std::exchange(m_failure, nullptr));
        }
        restoreIfDetached();
        if (m_fetch_pending) {
            prefetchNext();
        }
        return !m_prefetched;
    }

    WeakSetIterator::ObjectSharedPtr WeakSetIterator::next()
    {
        if (is_end()) {
            throwNow(THROWF(InternalException) << "Iterator past its end");
        }
        // The one after it is fetched by the next end test: a failure to read it
        // loses nothing returned.
        ObjectSharedPtr result = std::move(m_prefetched);
        m_fetch_pending = true;
        return result;
    }

    void WeakSetIterator::restore()
    {
        // With nothing prefetched and the walk past the last item, every member
        // has been returned: its place (m_current) is the last one's, stale.
        if (!m_prefetched && (m_is_end || !m_fetch_pending)) {
            // Ended: whatever was added stays unseen.
            m_iterator = m_collection->end();
            toEnd();
            return;
        }
        // Back to the prefetched member, or to where the walk stands when none is.
        const bool prefetched = bool(m_prefetched);
        const std::uint64_t hash = prefetched ? m_prefetched_hash : m_current_hash;
        const o_typed_item item = prefetched ? m_prefetched_item : m_current;
        m_prefetched.reset();
        m_fetch_pending = true;
        seek(hash, item);
    }

}
