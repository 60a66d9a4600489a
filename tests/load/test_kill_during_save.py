"""Kill -9 during confirmed saves: doors in several node directories save one caller after another
and are killed at every file call of the save in turn (before it and after it, by the preloaded
library), and at random moments inside a slowed-down save (from outside). After every kill both
comment files are old or new and whole, and each bulletin holds its old content and at most the
new entry, whole. Every fifth call is left to end and must save all four files."""
import atexit
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from load_support import (BULLETIN_FILES, COMMENT_FILES, SLOW_IO, check, finish, keys_to_save, node_directory,  # noqa: E402
                          read, saved_files, start_door, temporary_files, write_drop_file)

WORKERS = 8
KILLS_PER_WORKER = 26
SLOW_US = 20000  # per file call when killed from outside: the save then lasts about 0.3 s


def file_state(node):
    return {name: read(os.path.join(node, name)) if os.path.exists(os.path.join(node, name)) else None
            for name in COMMENT_FILES + BULLETIN_FILES}


class Worker:
    def __init__(self, index, rng):
        self.index = index
        self.rng = rng
        self.node = node_directory()
        self.trace = self.node + ".trace"
        atexit.register(lambda: os.path.exists(self.trace) and os.remove(self.trace))
        self.calls = 0
        self.kills = 0
        self.saves = 0
        self.round = 0
        self.error = None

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
        return code, err, before, file_state(self.node), saved_files(first, last, lines)

    def check_after(self, code, err, before, after, new, killed):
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

    def main(self):
        try:
            # A traced save gives the number of file calls a save makes.
            code, err, before, after, new = self.run({"ECLA_SLOW_IO_TRACE": self.trace})
            self.check_after(code, err, before, after, new, killed=False)
            self.calls = len(read(self.trace).splitlines())
            check(self.calls >= 8, "only %d file calls traced in a save" % self.calls)
            self.saves += 1
            moments = [(call, after_it) for call in range(1, self.calls + 1) for after_it in (0, 1)]
            self.rng.shuffle(moments)
            for n in range(KILLS_PER_WORKER):
                if n % 5 == 4:
                    result = self.run({})
                    self.check_after(*result, killed=False)
                    self.saves += 1
                if n % 2 == 0:
                    call, after_it = moments[(n // 2) % len(moments)]
                    result = self.run({"ECLA_SLOW_IO_KILL": str(call), "ECLA_SLOW_IO_KILL_AFTER": str(after_it)})
                else:
                    result = self.run({"ECLA_SLOW_IO_US": str(SLOW_US), "ECLA_SLOW_IO_TRACE": self.trace},
                                      kill_from_outside=True)
                self.check_after(*result, killed=True)
                if result[0] == -9:
                    self.kills += 1
            # The last call is left to end.
            self.check_after(*self.run({}), killed=False)
            self.saves += 1
        except Exception as error:  # reported by the main thread
            self.error = error


def main():
    check(SLOW_IO and os.path.exists(SLOW_IO), "ECLA_SLOW_IO names no preload library: %r" % SLOW_IO)
    seed = int(os.environ.get("ECLA_TEST_SEED", time.time_ns() % 1000000))
    workers = [Worker(i + 1, random.Random(seed + i)) for i in range(WORKERS)]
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
    left = sum(len(temporary_files(w.node)) for w in workers)
    print("ok: %d kills during saves, %d whole saves, %d file calls per save, %d temporary files left, %.1f s "
          "(seed %d)" % (kills, saves, workers[0].calls, left, time.monotonic() - start, seed))


if __name__ == "__main__":
    main()
