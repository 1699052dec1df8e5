/*
 * Turns the registration tables into a poll(2) call and its results into worker callbacks.
 * Register stores a pointer and can only raise count; Poll lowers count again, packs the occupied
 * slots into pollfds, waits, and dispatches from that packed array.
 */
#include "ntypes/iopollmux.h"

#include <errno.h>
#include <stdio.h>

#include "ntypes/fatal.h"
#include "ntypes/ioworker.h"
#include "ntypes/sysutil.h"

IOPollMux::IOPollMux(int size)
    : IOMultiplexer(size), pollfds(new struct pollfd[Size()]), count(0) {}

IOPollMux::~IOPollMux() { delete[] pollfds; }

void IOPollMux::Register(int fd, event what, IOWorker* worker) {
  ASSERT(fd >= 0 && fd < size, "iopollmux");
  switch (what) {
    case event_read: readers[fd] = worker; break;
    case event_write: writers[fd] = worker; break;
    case event_except: exceptors[fd] = worker; break;
  }
  if (fd >= count) count = fd + 1;
}

void IOPollMux::Poll(int seconds, int milliseconds) {
  // Slots holding only an exception worker are trimmed too. With a reader on 3 and just an
  // exceptor on 9, count falls from 10 to 4.
  while (count > 0 && readers[count - 1] == nullptr &&
         writers[count - 1] == nullptr)
    count--;

  int entries = 0;
  for (int fd = 0; fd < count; fd++) {
    short events = 0;
    if (readers[fd] != nullptr) events |= POLLIN;
    if (writers[fd] != nullptr) events |= POLLOUT;
    if (events == 0) continue;
    pollfds[entries].fd = fd;
    pollfds[entries].events = events;
    pollfds[entries].revents = 0;
    entries++;
  }

  if (entries == 0) {
    // The second argument is in microseconds: 600 ms is passed as 600000.
    nsleep(seconds, milliseconds * 1000);
    return;
  }

  int ready = poll(pollfds, entries, seconds * 1000 + milliseconds);
  if (ready < 0) {
    if (errno == EFAULT || errno == EINVAL) {
      char message[64];
      snprintf(message, sizeof message, "error on poll() %d", errno);
      FATAL(message, nullptr, 0);
    }
    return;
  }

  const short trouble = POLLERR | POLLHUP | POLLNVAL;
  int called = 0;
  // called counts dispatched entries, so once it reaches ready the rest have no events. An entry
  // whose workers were cleared is not counted, and the scan then runs to the end.
  for (int i = 0; i < entries && called < ready; i++) {
    short revents = pollfds[i].revents;
    if (revents == 0) continue;
    // Any callback so far may have changed these tables: read them now.
    int fd = pollfds[i].fd;
    if ((revents & trouble) && exceptors[fd] != nullptr) {
      exceptors[fd]->Except();
    } else if ((revents & POLLOUT) && writers[fd] != nullptr) {
      // trouble is tested here as well because a hang-up can arrive without POLLIN, and the reader
      // must still learn of it.
      writers[fd]->Write();
    } else if ((revents & (POLLIN | trouble)) && readers[fd] != nullptr) {
      readers[fd]->Read();
    } else {
      continue;
    }
    called++;
  }
}
