/*
 * qx5._sdk.latest: what a QX5Reader's threads share, and how a forked child
 * gets it back. Frame reads count themselves in and out (close() waits for
 * the count to drop to 0); open() and close() take turns. A child of fork()
 * has one thread, the one that forked: whatever the parent's other threads
 * held there (a reader's mutex, a count of reads under way, the turn) no
 * thread of the child will ever give back, so the child sets them back
 * before it uses them.
 */
#include "latest_private.h"

#include <errno.h>
#include <pthread.h>

/* fork() children since the module was loaded, counted in each child by a
 * pthread_atfork handler (it only counts: nothing else is safe there). A
 * reader whose state was made in an earlier generation was inherited. */
static volatile unsigned long g_fork_generation = 0;

static void count_fork_in_child(void) {
    ++g_fork_generation;
}

int reader_state_init_module(void) {
    static int registered = 0;
    if (registered) return 0;
    const int failed = pthread_atfork(NULL, NULL, count_fork_in_child);
    if (failed != 0) {
        errno = failed;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    registered = 1;
    return 0;
}

unsigned long reader_fork_generation(void) {
    return g_fork_generation;
}

enum { SYNC_TURN = 1, SYNC_MUTEX = 2, SYNC_COND = 4, SYNC_ALL = 7 };

static int make_sync(ReaderObject* self) {
    self->turn = PyThread_allocate_lock();
    if (self->turn != NULL) self->sync_made |= SYNC_TURN;
    if (pthread_mutex_init(&self->use_lock, NULL) == 0) self->sync_made |= SYNC_MUTEX;
    if (pthread_cond_init(&self->unused, NULL) == 0) self->sync_made |= SYNC_COND;
    self->generation = g_fork_generation;
    return self->sync_made == SYNC_ALL ? 0 : -1;
}

int reader_make_sync(ReaderObject* self) {
    if (make_sync(self) == 0) return 0;
    PyErr_NoMemory();
    return -1;
}

/* An inherited reader's mutex and condition may be held by threads of the
 * parent: they are left, not destroyed (see reader_sync_current). */
void reader_free_sync(ReaderObject* self) {
    const int inherited = self->generation != g_fork_generation;
    if (self->sync_made & SYNC_TURN) PyThread_free_lock(self->turn);
    if ((self->sync_made & SYNC_MUTEX) && !inherited) pthread_mutex_destroy(&self->use_lock);
    if ((self->sync_made & SYNC_COND) && !inherited) pthread_cond_destroy(&self->unused);
    self->sync_made = 0;
}

/* In a forked child, the first time the reader is used there (with the
 * interpreter lock held, so once): its mutex, condition and turn are made
 * anew, as the parent's other threads may have held them at the fork, and
 * no read is under way. Whether frames may be read stays as it was: a
 * reader the parent was closing stays closing until the child closes it. */
int reader_sync_current(ReaderObject* self) {
    if (self->generation == g_fork_generation) return 0;
    /* The old objects may be held by threads that do not exist here: they
     * are dropped without being destroyed (destroying a held mutex is
     * undefined); only the turn's memory, a lock of the interpreter's, is
     * given back. */
    if (self->sync_made & SYNC_TURN) PyThread_free_lock(self->turn);
    self->sync_made = 0;
    self->users = 0;
    self->turn_owner = 0;
    self->turn_depth = 0;
    if (make_sync(self) == 0) return 0;
    PyErr_NoMemory();
    return -1;
}

/* ------------------------------------------------------------------ */
/* Frame reads                                                          */

int reader_begin_read(ReaderObject* self) {
    if (reader_sync_current(self) < 0) return -1;
    pthread_mutex_lock(&self->use_lock);
    const int ready = self->ready;
    if (ready) ++self->users;
    pthread_mutex_unlock(&self->use_lock);
    return ready;
}

void reader_end_read(ReaderObject* self) {
    pthread_mutex_lock(&self->use_lock);
    if (--self->users == 0) pthread_cond_broadcast(&self->unused);
    pthread_mutex_unlock(&self->use_lock);
}

int reader_closed_read_error(void) {
    PyErr_SetString(PyExc_ValueError, "Attempt to read from closed qx5 file");
    return -1;
}

int reader_begin_read_or_raise(ReaderObject* self) {
    if (!self->is_open) return reader_closed_read_error();
    const int began = reader_begin_read(self);
    if (began < 0) return -1;
    return began ? 0 : reader_closed_read_error();
}

int reader_set_ready(ReaderObject* self, int ready) {
    if (reader_sync_current(self) < 0) return -1;
    pthread_mutex_lock(&self->use_lock);
    self->ready = ready;
    pthread_mutex_unlock(&self->use_lock);
    return 0;
}

int reader_retire_handle(ReaderObject* self) {
    if (reader_sync_current(self) < 0) return -1;
    pthread_mutex_lock(&self->use_lock);
    self->ready = 0;
    const int busy = self->users > 0;
    pthread_mutex_unlock(&self->use_lock);
    if (!busy) return 0;
    Py_BEGIN_ALLOW_THREADS;
    pthread_mutex_lock(&self->use_lock);
    while (self->users > 0) pthread_cond_wait(&self->unused, &self->use_lock);
    pthread_mutex_unlock(&self->use_lock);
    Py_END_ALLOW_THREADS;
    return 0;
}

/* ------------------------------------------------------------------ */
/* Turns of open() and close()                                          */

int reader_begin_turn(ReaderObject* self) {
    if (reader_sync_current(self) < 0) return -1;
    const unsigned long me = PyThread_get_thread_ident();
    if (self->turn_depth > 0 && self->turn_owner == me) {
        ++self->turn_depth;
        return 0;
    }
    if (!PyThread_acquire_lock(self->turn, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS;
        PyThread_acquire_lock(self->turn, WAIT_LOCK);
        Py_END_ALLOW_THREADS;
    }
    self->turn_owner = me;
    self->turn_depth = 1;
    return 0;
}

void reader_end_turn(ReaderObject* self) {
    if (--self->turn_depth > 0) return;
    self->turn_owner = 0;
    PyThread_release_lock(self->turn);
}
