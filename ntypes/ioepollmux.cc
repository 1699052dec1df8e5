#include "ntypes/ioepollmux.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "ntypes/fatal.h"
#include "ntypes/ioworker.h"
#include "ntypes/sysutil.h"

IOEpollMux::IOEpollMux(int size)
    : IOMultiplexer(size),
      epfd(epoll_create1(EPOLL_CLOEXEC)),
      watched(new unsigned[Size()]()),
      watching(0) {
  if (epfd < 0) FATAL("epoll_create1 failed", nullptr, 0);
}

IOEpollMux::~IOEpollMux() {
  close(epfd);
  delete[] watched;
}

void IOEpollMux::Register(int fd, event what, IOWorker* worker) {
  ASSERT(fd >= 0 && fd < size, "ioepollmux");
  switch (what) {
    case event_read: readers[fd] = worker; break;
    case event_write: writers[fd] = worker; break;
    case event_except: exceptors[fd] = worker; return;
  }
  Watch(fd);
}

// Tells the kernel what the tables now want for fd, when that changed. A
// descriptor closed behind our back has left the kernel's set already, and
// its number may since have come back for another file: the calls fall back
// from one form to the other rather than trust the slot's memory.
void IOEpollMux::Watch(int fd) {
  unsigned want = 0;
  if (readers[fd] != nullptr) want |= EPOLLIN;
  if (writers[fd] != nullptr) want |= EPOLLOUT;
  if (want == watched[fd]) return;

  struct epoll_event change;
  change.events = want;
  change.data.fd = fd;
  if (want == 0) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, &change);
    watched[fd] = 0;
    watching--;
    return;
  }
  int rc;
  if (watched[fd] == 0) {
    rc = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &change);
    if (rc < 0 && errno == EEXIST)
      rc = epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &change);
  } else {
    rc = epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &change);
    if (rc < 0 && errno == ENOENT)
      rc = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &change);
  }
  if (rc < 0) {
    // Not watchable (a regular file, a closed descriptor): nothing to wait
    // for, and nothing held in the kernel.
    if (watched[fd] != 0) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, fd, &change);
      watching--;
    }
    watched[fd] = 0;
    return;
  }
  if (watched[fd] == 0) watching++;
  watched[fd] = want;
}

void IOEpollMux::Poll(int seconds, int milliseconds) {
  if (watching == 0) {
    nsleep(seconds, milliseconds * 1000);
    return;
  }

  int ready = epoll_wait(epfd, events, batch, seconds * 1000 + milliseconds);
  if (ready < 0) {
    if (errno == EFAULT || errno == EINVAL) {
      char message[64];
      snprintf(message, sizeof message, "error on epoll_wait() %d", errno);
      FATAL(message, nullptr, 0);
    }
    return;
  }

  // The kernel reports in the order descriptors became ready; dispatch in
  // descriptor order, as the poll(2) multiplexer does. Few are ready at a
  // time, so insertion sort is the cheap one.
  for (int i = 1; i < ready; i++) {
    struct epoll_event moving = events[i];
    int j = i;
    for (; j > 0 && events[j - 1].data.fd > moving.data.fd; j--)
      events[j] = events[j - 1];
    events[j] = moving;
  }

  const unsigned trouble = EPOLLERR | EPOLLHUP;
  for (int i = 0; i < ready; i++) {
    unsigned revents = events[i].events;
    // Any callback so far may have changed these tables: read them now.
    int fd = events[i].data.fd;
    if ((revents & trouble) && exceptors[fd] != nullptr) {
      exceptors[fd]->Except();
    } else if ((revents & EPOLLOUT) && writers[fd] != nullptr) {
      writers[fd]->Write();
    } else if ((revents & (EPOLLIN | trouble)) && readers[fd] != nullptr) {
      readers[fd]->Read();
    }
  }
}
