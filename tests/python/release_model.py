"""What the release tests share: a workspace with the smallest language cache and
tagged fillers, the walk that makes the cache let go of what only it holds, and a
model's settling, in which what nothing references and no wrapper holds goes,
and the sections the seeded programs begin and end around it."""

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


def begin_or_end_section(rng, section, model):
    """Begins a section, keeping a copy of the model, or ends the one open,
    approved or cancelled at even odds: the section now open (or None) and the
    model in effect."""
    if section is None:
        return (tarvex.begin_atomic(), model.copy()), model
    if rng.random() < 0.5:
        section[0].close()
        return None, model
    section[0].cancel()
    # What Python held before keeps being held; wrappers taken inside the
    # section of objects made in it are dead with them.
    before = section[1]
    before.held = {u: w for u, w in model.held.items() if u in before.ref}
    return None, before
