"""Work on the file system outside the watched tree, for the watch benchmarks.

churn(folder, count, rate, stop) makes 100 directories in `folder`, 50 files in each, removes
the files and the directories again, and starts over with directories of other names: one
operation for each file made or removed. Every 1,000 operations it also renames a directory
there (with a folder inside it) back and forth: what a build or a package manager does elsewhere
on the same file system. It stops after `count` operations, or when `stop` (a multiprocessing.Event) is set;
`rate` bounds the operations a second (None: as fast as it can). Returns the operations done.

rewrite(folder, count, directories) opens `count` files for writing and closes them again, each
of FILES_EACH files in each of `directories` directories in turn: writes and nothing else, spread
over as many directories as asked (prepare_rewrite() makes them first).
"""
import os
import time

DIRECTORIES = 100
BATCH = 50  # files made in each directory before they are removed


def prepare(folder):
    os.makedirs(os.path.join(folder, "moving-a", "inner"), exist_ok=True)


def churn(folder, count=None, rate=None, stop=None):
    prepare(folder)
    moving = [os.path.join(folder, "moving-a"), os.path.join(folder, "moving-b")]
    done = 0
    start = time.perf_counter()
    round_ = 0
    while (count is None or done < count) and (stop is None or not stop.is_set()):
        directories = [os.path.join(folder, "d%d-%d" % (round_, i)) for i in range(DIRECTORIES)]
        for directory in directories:
            os.mkdir(directory)
        names = [os.path.join(directory, "f%d" % k)
                 for k in range(BATCH) for directory in directories]
        for remove in (False, True):
            for path in names:
                if remove:
                    os.unlink(path)
                else:
                    os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o644))
                done += 1
                if done % 1000 == 0:
                    os.rename(moving[0], moving[1])
                    moving.reverse()
                if rate is not None and done % 100 == 0:
                    delay = start + done / rate - time.perf_counter()
                    if delay > 0:
                        time.sleep(delay)
        for directory in directories:
            os.rmdir(directory)
        round_ += 1
    return done


FILES_EACH = 5


def prepare_rewrite(folder, directories):
    for d in range(directories):
        os.makedirs(os.path.join(folder, "w%d" % d), exist_ok=True)
        for k in range(FILES_EACH):
            os.close(os.open(os.path.join(folder, "w%d" % d, "f%d" % k), os.O_WRONLY | os.O_CREAT, 0o644))


def rewrite(folder, count, directories):
    for n in range(count):
        path = os.path.join(folder, "w%d" % (n % directories), "f%d" % (n // directories % FILES_EACH))
        descriptor = os.open(path, os.O_WRONLY)
        os.write(descriptor, b"x")
        os.close(descriptor)
    return count
