// The replication stream as a replica reads it: waiting on the link, the
// lines of the master applied to a tree, and the stream that tells the dump
// from the updates (server/replication/slave.h).

#include "server/replication/slave.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "ntypes/durablefile.h"
#include "ntypes/dbm.h"
#include "ntypes/fatal.h"
#include "ntypes/installdir.h"
#include "ntypes/ntime.h"
#include "ntypes/sysutil.h"
#include "proto/changeline.h"
#include "proto/replicaproof.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/daemon/mainloop.h"
#include "server/serving/regconnection.h"
#include "server/store/regdata.h"
#include "server/tree/noderecord.h"
#include "server/tree/nodestore.h"
#include "server/daemon/regstats.h"

// ---------------------------------------------------------------------------
// Waiting on the link

int Wait(Socket& socket, waitevent event, int seconds, int microseconds) {
  struct pollfd watch;
  watch.fd = socket.GetFD();
  watch.events = event == wait_read ? POLLIN : POLLOUT;
  watch.revents = 0;
  int timeout = seconds * 1000 + microseconds / 1000;
  int ready;
  do {
    ready = poll(&watch, 1, timeout);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    String message("Select error ");
    message.AppendInt(errno, 0, ' ');
    FATAL(message.Chars(), nullptr, 0);
  }
  if (ready == 0) return 0;
  // An error (a refused connect reports one) is the exceptional condition.
  // A hang-up alone is not: the end of the stream is readable, and the read
  // reports it.
  if (watch.revents & (POLLERR | POLLNVAL)) return 0;
  return (watch.revents & watch.events) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Applying lines

static int Failed(const StringBase& line, int code, String& error) {
  error = line;
  error += " failed, : ";
  error.AppendInt(code, 0, ' ');
  return -1;
}

// A line the tree would not take: the replicator stops on it, and its
// database ends as it was after the last line that applied.
int SlaveApplyLine(const RegTree& tree, const StringBase& line,
                   String& error) {
  Node* root = tree.Root();
  ChangeLine change;
  if (change.Parse(line) != 0) {
    error = "Unfit line from the master (";
    error.Append3(ConstString(change.refusal), ConstString("): "), line);
    return -1;
  }
  int rc = result_ok;
  switch (change.kind) {
    case ChangeLine::add: {
      int added = tree.Add(change.key, Node::value,
                            static_cast<Node::types>(change.type));
      rc = added;
      if (added == result_ok || added == result_exists)
        rc = tree.Set(change.key, change.value);
      // Without the half-made value.
      if (rc != result_ok && added == result_ok) {
        Node* made = root->Find(change.key);
        if (made != nullptr) made->Delete(tree);
      }
      break;
    }
    case ChangeLine::set:
      rc = tree.Set(change.key, change.value);
      break;
    case ChangeLine::branch:
      rc = tree.Add(change.key, Node::branch, Node::text);
      break;
    case ChangeLine::del: {
      Node* node = root->Find(change.key);
      if (node == nullptr) {
        error = line;
        error += " failed, key not found";
        return -1;
      }
      // The root cannot go; a master never asks for it.
      if (node == root) return Failed(line, result_invalid_key, error);
      node->Delete(tree);
      break;
    }
    case ChangeLine::access:
      rc = tree.SetAccess(change.key, change.names);
      break;
  }
  return rc == result_ok ? 0 : Failed(line, rc, error);
}

// ---------------------------------------------------------------------------
// The stream

SlaveStream::SlaveStream(const RegTree& target)
    : tree(&target), scanned(0), dumpdone(0), started(0), refused(0),
      forward(nullptr), revised(nullptr), challenged(0) {
  refusal = "Master registry refused replication: list this host's "
            "address in the value ";
  refusal += reg_allow_slaves_key;
  refusal += " on the master";
}

void SlaveStream::ExpectChallenge(const StringBase& user,
                                  const StringBase& word,
                                  const StringBase& nonce) {
  challenged = 1;
  challenge_user = user;
  challenge_word = word;
  challenge_nonce = nonce;
}

// "1 NONCE_M PROOF_M": the master knows the word; the answer is this side's
// proof over the same nonces.
int SlaveStream::TakeChallenge(const StringBase& line, String& error) {
  challenged = 0;
  ConstString rest(line), code, nonce, proof;
  if (rest.ChopWord(code, 0) != 0 || code != "1" ||
      rest.ChopWord(nonce, 0) != 0 || rest.ChopWord(proof, 0) != 0 ||
      !ReplicaProof::FitNonce(nonce) ||
      !ReplicaProof::Check(proof, challenge_word, ReplicaProof::master,
                           challenge_nonce, nonce)) {
    error = "the daemon at the master's address did not prove that it knows "
            "the password of " + challenge_user +
            "; none of what it sent is believed (either it is not the "
            "master, or this replica's etc/reg.admin holds another digest "
            "for " + challenge_user + " than the master has)";
    return -1;
  }
  reply = ReplicaProof::Make(challenge_word, ReplicaProof::replica,
                             challenge_nonce, nonce);
  reply += '\n';
  return 0;
}

Boolean SlaveStream::LineWaiting() {
  if (scanned > input.Len()) scanned = 0;
  if (memchr(input.TouChars() + scanned, '\n', input.Len() - scanned))
    return 1;
  scanned = input.Len();
  return input.Len() > line_limit;
}

// The decimal number that fills `line` from `at` on; -1 for anything else.
static int ReadNumber(const StringBase& line, unsigned at, uint64_t& n) {
  if (line.Len() <= at) return -1;
  ConstString digits(line.TouChars() + at, line.Len() - at);
  return digits.ToCardinal64(n) ? 0 : -1;
}

int SlaveStream::Apply(String& error) {
  ConstString line;
  while (LineWaiting()) {
    if (input.StreamedChopLine(line, '\n') != 0) {
      error = "A line from the master registry is longer than ";
      error.AppendInt(static_cast<int>(line_limit), 0, ' ');
      error += " bytes";
      return -1;
    }
    scanned = 0;
    if (!dumpdone && line.Len() == 0) {
      // The end of the dump. What follows is the update stream, which goes
      // into the database that the download puts in place.
      dumpdone = 1;
      return 0;
    }
    if (!dumpdone && !started && line == ConstString("6")) {
      error = refusal;
      refused = 1;
      return -1;
    }
    // A master that turned the connection away said why on one line
    // (proto/regproto.h), in place of a challenge or the dump.
    if (!dumpdone && !started && line.StartsWith(ConstString("6 refused-"))) {
      error = "Master registry refused the connection (";
      error.Append2(ConstString(line.TouChars() + 2, line.Len() - 2),
                    ConstString("): see its conf!reg!allow!IP and its "
                                "limits on connections (-A, -c)"));
      refused = 1;
      return -1;
    }
    if (!dumpdone && !started && line == ConstString("8")) {
      error = "The daemon at the master's address is itself a replica, "
              "which serves no replicas: give -s the master's address";
      refused = 1;
      return -1;
    }
    if (challenged) {
      if (TakeChallenge(line, error) < 0) return not_the_master;
      continue;
    }
    if (awaiting_lineage) {
      awaiting_lineage = 0;
      if (line.StartsWith(ConstString("history "))) {
        ConstString rest(line.TouChars() + 8, line.Len() - 8), id, word;
        rest.ChopWord(id, 0);
        // "acks": the master waits for confirmations (its -S).
        confirm = rest.ChopWord(word, 0) == 0 && word == ConstString("acks");
        if (told_lineage.FromHex(id) != 0) {
          error = "A lineage line from the master registry is malformed";
          return -1;
        }
        awaiting_resume = 1;
        continue;
      }
    }
    if (awaiting_resume) {
      awaiting_resume = 0;
      if (line.StartsWith(ConstString("resume "))) {
        if (ReadNumber(line, 7, resumed_from) < 0) {
          error = "A resume line from the master registry is malformed";
          return -1;
        }
        // No dump: what follows are the updates after that revision, to
        // the tree the replicator serves.
        started = 1;
        resumed = 1;
        dumpdone = 1;
        whole = 1;
        return 0;
      }
    }
    started = 1;
    // "rev N": the master's revision, whose changes are all applied (or, in
    // a dump, will be once it is complete). No line of the tree: it goes to
    // the store, and not on to this daemon's followers.
    if (line.StartsWith(ConstString("rev "))) {
      uint64_t n = 0;
      if (ReadNumber(line, 4, n) < 0) {
        error = "A revision line from the master registry is malformed";
        return -1;
      }
      if (tree->Store() != nullptr && n > tree->Store()->Revision())
        tree->Store()->SetRevision(n);
      if (dumpdone) whole = 1;
      if (dumpdone && revised != nullptr) revised(n);
      continue;
    }
    // The line points into input, which nothing appends to until Apply
    // returns.
    if (SlaveApplyLine(*tree, line, error) < 0) return -1;
    if (dumpdone) whole = 0;
    if (dumpdone && forward != nullptr) forward(line);
  }
  return 0;
}
