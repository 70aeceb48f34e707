"""Steps the seeded models of held instances share: every handle dropped and the
instances fetched anew, an atomic section ended either way, a stored field
renamed. Each keeps the model's draws from its `rng` as they were."""

import tarvex


def fetch_anew(objs, uids):
    """Every handle in `objs` dropped at a commit and the instances fetched
    again: the next read of each is its first."""
    objs.clear()
    tarvex.commit()
    objs.extend(tarvex.fetch(uid) for uid in uids)


class FetchedAnew:
    """A model holding instances in `objs`, their uuids in `uids`."""

    def fresh(self):
        """Every handle dropped: the next read of each instance is its first."""
        fetch_anew(self.objs, self.uids)


class SectionEnds:
    """A model with `rng`, `models` (what each instance holds) and `sections`, a
    stack of (section, the models as they were when it began)."""

    def end_section(self):
        """The innermost section cancelled or closed at random; a cancel puts the
        models back as they were when it began."""
        section, before = self.sections.pop()
        if self.rng.random() < 0.5:
            section.cancel()
            self.models[:] = before
        else:
            section.close()


class StoredRenames:
    """A model of instances of the memo type `type` with `rng`, `models`, the
    field names it assigns in `names` and those the class surely has (stored
    outside a section) in `stored`."""

    def rename(self, step):
        """A stored field renamed: every instance holding it holds the new name."""
        old, new = self.rng.choice(sorted(self.stored)), f"r{step}"
        tarvex.rename_field(self.type, old, new)
        self.names[self.names.index(old)] = new
        self.stored.remove(old)
        self.stored.add(new)
        for model in self.models:
            if old in model:
                model[new] = model.pop(old)
