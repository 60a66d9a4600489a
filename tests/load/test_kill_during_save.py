"""Kill -9 during confirmed saves: doors in several node directories save one caller after another
and are killed at every file call of the save in turn (before it and after it, by the preloaded
library), and at random moments inside a slowed-down save (from outside). After every kill both
comment files are old or new and whole, and each bulletin holds its old content and at most the
new entry, whole. Then the next door starts (its caller cancels): the four files agree, all old or
all new, with no record of the save left, and every entry is in both bulletins once, in the same
order. Every fifth call is left to end and must save all four files."""
import atexit
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from load_support import (BULLETIN_FILES, COMMENT_FILES, INTENT_RECORD, SLOW_IO, check, finish, keys_to_save,  # noqa: E402
                          node_directory, read, saved_files, split_entries, start_door, temporary_files,
                          write_drop_file)

WORKERS = 8
KILLS_PER_WORKER = 26
SLOW_US = 20000  # per file call when killed from outside: the save then lasts about 0.3 s


def file_state(node):
    return {name: read(os.path.join(node, name)) if os.path.exists(os.path.join(node, name)) else None
            for name in COMMENT_FILES + BULLETIN_FILES}


class Worker:
    def __init__(self, index, rng, seed):
        self.index = index
        self.rng = rng
        self.seed = seed
        self.moments_hit = set()
        self.node = node_directory()
        self.trace = self.node + ".trace"
        atexit.register(lambda: os.path.exists(self.trace) and os.remove(self.trace))
        self.calls = 0
        self.kills = 0
        self.saves = 0
        self.round = 0
        self.error = None
        self.rows = 0          # kills followed by the next door's start
        self.agreed = 0        # of them, rows whose four files agreed afterwards
        self.completed = 0     # of them, rows whose save the next door completed from its record
        self.records_left = 0  # kills that left a record of their save
        self.entries = {}      # every saved caller's bulletin entries, by caller
        self.saved_order = []  # the callers whose entries the bulletins must hold, in order

    def caller(self):
        self.round += 1
        first, last = "NODE%d" % self.index, "CALLER%04d" % self.round
        lines = ("Mot %d.%d" % (self.index, self.round), "" if self.round % 3 else "au milieu",
                 "Fin %d" % self.round if self.round % 2 else "")
        write_drop_file(self.node, 1, first, last)
        return first, last, lines

    def run(self, extra_env, kill_from_outside=False):
        """One call that saves; gives its exit code and the files before and after, and what it saves."""
        first, last, lines = self.caller()
        caller = "%s %s" % (first, last)
        self.entries[caller] = {name: saved_files(first, last, lines)[name] for name in BULLETIN_FILES}
        before = file_state(self.node)
        env = {"LD_PRELOAD": SLOW_IO}
        env.update(extra_env)
        if os.path.exists(self.trace):
            os.remove(self.trace)
        door = start_door(self.node, 1, keys_to_save(lines), env=env)
        if kill_from_outside:
            # The first traced call opens the save; the kill lands somewhere inside it.
            while not os.path.exists(self.trace) and door.poll() is None:
                time.sleep(0.001)
            time.sleep(self.rng.uniform(0, self.calls * SLOW_US / 1e6))
            door.kill()
        code, err = finish(door)
        if code == 0:
            self.saved_order.append(caller)
        return code, err, before, file_state(self.node), saved_files(first, last, lines), caller

    def next_start(self, before, killed_new, caller):
        """The next door after a kill, whose caller cancels: it completes a save cut short, so the
        four files agree, all as before the killed save or all as it would have left them."""
        self.rows += 1
        what = "node %d round %d, the door after the kill" % (self.index, self.round)
        left = os.path.exists(os.path.join(self.node, INTENT_RECORD))
        self.records_left += left
        first, last = "NODE%d" % self.index, "SUIVANT%04d" % self.round
        write_drop_file(self.node, 1, first, last)
        code, err = finish(start_door(self.node, 1, b"\r\r\r\ra\r"))
        check(code == 0, "%s: exit %s: %s" % (what, code, err))
        after = file_state(self.node)
        check(not os.path.exists(os.path.join(self.node, INTENT_RECORD)), "%s: the record outlived it" % what)
        states = {"old" if after[name] == before[name] else
                  "new" if after[name] == (killed_new[name] if name in COMMENT_FILES else before[name] + killed_new[name])
                  else "neither" for name in COMMENT_FILES + BULLETIN_FILES}
        check(len(states) == 1 and "neither" not in states, "%s: the files disagree: %r" % (
            what, {name: after[name] for name in COMMENT_FILES + BULLETIN_FILES}))
        if "new" in states:
            self.saved_order.append(caller)
            self.completed += left
        self.agreed += 1
        self.check_bulletins(what)

    def check_bulletins(self, what):
        """Every saved caller's entry once in both bulletins, in the order of the saves."""
        for name in BULLETIN_FILES:
            order = split_entries(read(os.path.join(self.node, name)),
                                  {caller: entries[name] for caller, entries in self.entries.items()})
            check(order == self.saved_order, "%s: %s lists %r, not %r" % (what, name, order, self.saved_order))

    def check_after(self, code, err, before, after, new, caller, killed):
        what = "node %d round %d (exit %s)" % (self.index, self.round, code)
        if killed:
            check(code in (-9, 0), "%s: %s" % (what, err))
        else:
            check(code == 0, "%s: %s" % (what, err))
        for name in COMMENT_FILES:
            if killed:
                check(after[name] in (before[name], new[name]), "%s: %s torn: %r" % (what, name, after[name]))
            else:
                check(after[name] == new[name], "%s: %s not saved: %r" % (what, name, after[name]))
        for name in BULLETIN_FILES:
            old = before[name]
            check(after[name] is not None and after[name].startswith(old), "%s: %s lost its old content" % (what, name))
            added = after[name][len(old):]
            if killed:
                check(added in (b"", new[name]), "%s: %s got a torn entry: %r" % (what, name, added))
            else:
                check(added == new[name], "%s: %s entry: %r" % (what, name, added))
        if not killed:
            # A save removes what a killed one left behind.
            check(temporary_files(self.node) == [], "%s: left behind: %r" % (what, temporary_files(self.node)))
            self.check_bulletins(what)
        elif code != 0:
            self.next_start(before, new, caller)

    def main(self):
        try:
            # A traced save gives the number of file calls a save makes.
            self.check_after(*self.run({"ECLA_SLOW_IO_TRACE": self.trace}), killed=False)
            self.calls = len(read(self.trace).splitlines())
            check(self.calls >= 8, "only %d file calls traced in a save" % self.calls)
            self.saves += 1
            # The workers go through one order of the kill points, each from its own place, so that
            # together they kill at every one.
            moments = [(call, after_it) for call in range(1, self.calls + 1) for after_it in (0, 1)]
            random.Random(self.seed).shuffle(moments)
            first_moment = (self.index - 1) * KILLS_PER_WORKER // 2
            for n in range(KILLS_PER_WORKER):
                if n % 5 == 4:
                    result = self.run({})
                    self.check_after(*result, killed=False)
                    self.saves += 1
                if n % 2 == 0:
                    call, after_it = moments[(first_moment + n // 2) % len(moments)]
                    self.moments_hit.add((call, after_it))
                    result = self.run({"ECLA_SLOW_IO_KILL": str(call), "ECLA_SLOW_IO_KILL_AFTER": str(after_it)})
                else:
                    result = self.run({"ECLA_SLOW_IO_US": str(SLOW_US), "ECLA_SLOW_IO_TRACE": self.trace},
                                      kill_from_outside=True)
                self.check_after(*result, killed=True)
                if result[0] == -9:
                    self.kills += 1
                else:
                    self.check_bulletins("node %d round %d" % (self.index, self.round))
            # The last call is left to end.
            self.check_after(*self.run({}), killed=False)
            self.saves += 1
        except Exception as error:  # reported by the main thread
            self.error = error


def main():
    check(SLOW_IO and os.path.exists(SLOW_IO), "ECLA_SLOW_IO names no preload library: %r" % SLOW_IO)
    seed = int(os.environ.get("ECLA_TEST_SEED", time.time_ns() % 1000000))
    workers = [Worker(i + 1, random.Random(seed + i), seed) for i in range(WORKERS)]
    threads = [threading.Thread(target=w.main) for w in workers]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for w in workers:
        if w.error is not None:
            raise AssertionError("seed %d: %s" % (seed, w.error))
    kills = sum(w.kills for w in workers)
    saves = sum(w.saves for w in workers)
    check(kills >= 200, "only %d kills landed (seed %d)" % (kills, seed))
    rows, agreed = sum(w.rows for w in workers), sum(w.agreed for w in workers)
    check(rows == kills and agreed == rows, "%d kills, %d next starts, %d agreeing" % (kills, rows, agreed))
    points = {(call, after_it) for call in range(1, workers[0].calls + 1) for after_it in (0, 1)}
    hit = set().union(*(w.moments_hit for w in workers))
    check(all(w.calls == workers[0].calls for w in workers) and hit == points,
          "kill points missed: %r (file calls per save: %r)" % (sorted(points - hit), [w.calls for w in workers]))
    left = sum(len(temporary_files(w.node)) for w in workers)
    print("ok: %d kills during saves at %d kill points (%d file calls per save, before and after each), each "
          "followed by the next door's start: the four files agreed after %d of %d; %d kills left a record, "
          "%d saves were completed from it by the next door; %d whole saves, %d temporary files left, %.1f s "
          "(seed %d)" % (kills, 2 * workers[0].calls, workers[0].calls, agreed, rows,
                         sum(w.records_left for w in workers), sum(w.completed for w in workers), saves, left,
                         time.monotonic() - start, seed))


if __name__ == "__main__":
    main()
