"""What the release tests share: a workspace with the smallest language cache and
tagged fillers, the walk that makes the cache let go of what only it holds, and a
model's settling, in which what nothing references and no wrapper holds goes."""

import tarvex

# The smallest language cache: a walk of more fillers than it holds lets go of
# wrappers nothing else holds.
CACHE = 128


def open_small_cache(root, filler, tag):
    """A workspace with the smallest language cache and tagged fillers: walking
    them pushes out of the cache every other wrapper that nothing else holds."""
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    tarvex.open("p")
    for i in range(3 * CACHE):
        tarvex.tags(filler(i)).add(tag)
    tarvex.commit()
    return root


def evict_through(filler):
    """The cache lets go of every wrapper that only it holds: a walk over more
    fillers than it holds lets go of most, a clear of what its sweeps spared."""
    for _ in range(2):
        assert sum(1 for _ in tarvex.find(filler)) == 3 * CACHE
    tarvex.clear_cache()


class SettlingModel:
    """A model of objects (`ref`: uid -> the uid it references, or None) and the
    wrappers Python holds (`held`: uid -> list); `refs(uid)` counts what
    references an object."""

    def settle(self):
        """Drops what nothing holds, as the releases do."""
        while True:
            gone = [u for u in self.ref if self.refs(u) == 0 and not self.held.get(u)]
            if not gone:
                return
            for uid in gone:
                del self.ref[uid]
