#ifndef PROTO_SLAVEPROTO_H
#define PROTO_SLAVEPROTO_H

// The replication stream, master to slave, on the connection on which the
// slave sent "slave" and a newline. Header only: the master writes it, the
// slave reads it.
//
// The stream is the dump of the master's whole tree, one empty line, then
// one update line per successful change, in the order the changes were made.
// Every line ends with "\n" and words are separated by single blanks:
//
//   "branch " key                    create the branch key
//   "add " type " " key " " b64      create the value key of that type
//                                    unless it exists, then set it
//   "set " key " " b64               set the existing value key
//   "del " key                       delete key and everything below it
//   "access " key " " names          replace key's access list
//
// key is a full key, b64 the base64 text of the value, type a type name
// (proto/regproto.h), and names the user names separated by single blanks,
// not encoded. The dump uses only "branch", "add" and "access", and lists
// every node after its parent, each "access" line right after the line of
// its node, siblings in the order of their names.
//
// The master sends the dump in pieces while it goes on serving, so the tree
// changes while the dump is on its way. A change to a node that the dump has
// already listed comes as its update line among the dump's lines, right
// where it happened; a change to a node the dump has not reached yet shows
// in that node's own lines when it comes. Applied in order, the lines leave
// the slave with the master's tree at the end of the dump, and each line
// finds what it needs: a "del" only nodes that the slave holds, a "branch"
// or "add" a parent that it holds. Keys never hold a byte at or below the blank (the tree refuses
// such names), so a key is one word; in "branch" and "del" lines it is the
// whole rest of the line.
//
// The request is "slave", a blank, the user "admin", a blank and the
// administrator's password word, as any request carries credentials: the
// dump holds every user's digest, so only the administrator may have it.
// A replica that has no credentials sends "slave" alone, which a master
// grants only to an address that reg_allow_slaves_key lists explicitly.
//
// Nothing answers a successful "slave" request but the dump itself. A master
// that refuses to replicate to the peer answers the access-denied code ("6"
// and a newline) instead, and closes the connection.
//
// "slave" sends the password word itself, good for any request to whoever
// reads it. A replica proves that it knows the word without sending it,
// and has the master prove the same, with "replicate" (proto/replicaproof.h):
//
//   replica: "replicate " USER " " NONCE_R [" " PORT]
//   master:  "1 " NONCE_M " " PROOF_M     or "6" and the end of the link
//   replica: PROOF_R                      or the end of the link
//   master:  the dump and the updates, as for "slave", or "6" and the end
//
// PORT, which a replica that serves clients sends, is the port it serves
// them on (its -b): the master names the replica in its stats by its
// address and that port, which stay the same when the link is made again,
// where the port the link comes from does not. A master ignores any word
// after NONCE_R that is no port, and names a replica that sent none by its
// address and an ordinal; a master that knows nothing of the word ignores
// it, so either side may be the older.
//
// USER is the administrator, or a user that reg_allow_replicators_key
// names; the nonces are fresh random bytes of each side, and each proof is
// an HMAC keyed by USER's password word over both nonces and the side that
// makes it. The replica believes no line before PROOF_M is right, and the
// master sends none before PROOF_R is.
//
// A link opened with "replicate" also tells the registry's revision (the
// count of change requests the master has acknowledged): "rev " REV as the
// first line of the dump, the revision it starts from, and after the lines
// of each acknowledged change request the revision that request made. Once
// the dump is complete, the replica holds every change up to the last
// revision it was told. "slave" links get no such lines, as before.
//
// A replica that held the master's tree when its link ended resumes
// instead of downloading again. It asks with "resume LINEAGE REV" after
// its nonce (and its port, if it names one):
//
//   replica: "replicate " USER " " NONCE_R [" " PORT] " resume " LINEAGE
//            " " REV
//
// LINEAGE is the lineage the master told it last (32 hexadecimal digits,
// see server/changes/lineage.h), or "-" when it holds none; REV is the
// revision it applied whole. After the proofs, the master that knows of
// resuming first names its own lineage, "history " LINEAGE, followed by
// " acks" when it waits for replicas to confirm changes (registryd -S);
// the replica then sends "ack " REV on the link each time its journal
// holds a higher revision, and nothing else, ever. After that line comes
// either
//   "resume " REV   and then, with no dump and no empty line, every
//                   change after REV as the update lines and "rev N" lines
//                   of the stream, then the live stream; when REV is of a
//                   lineage it continues, it has its changes after REV, and
//                   they fit well within the replica's queue; or
//   "rev N", the dump, ... as for any "replicate" link, otherwise.
// A master of an earlier release ignores the words and sends the dump, and
// the replica then downloads as before. A replica applies lines as they
// come; one whose link ends with part of a revision applied asks with "-"
// next time, since no master sends part of a revision again.

// Export, watch and import use the same lines.
//
// "export USER PASSWORD KEY" (the anonymous "-" "-" as for "get") answers
// "1", a blank, the count N of lines, a blank, the revision REV of the tree
// the lines show, and a newline (a reader of the first two words reads it
// as it read "1 N"), then N lines: the
// node at KEY and its subtree, as the dump above lists them (every node
// after its parent, its "access" line right after it, siblings in the order
// of their names), the node at KEY under its own full key. "!" exports
// everything below the root; the root itself has no line. Nothing below
// "conf!reg!users!" (the users' digests) is listed unless USER is "admin"
// with the right password; an export of a key down there is then refused
// with 6 as "get" refuses it. Other answers: the code alone, 2 when KEY
// does not exist, 3 when the lines would pass the daemon's bound on
// answers (its -R), 6 for bad credentials.
//
// "watch USER PASSWORD KEY" answers exactly as "export" and then keeps the
// connection: every change at or below KEY follows as its update line
// ("branch", "add", "set", "del", "access"), in the order the daemon
// applied the changes, with nothing lost or repeated between the snapshot
// and the first change. A node that leaves the watched subtree, because it
// or an ancestor is deleted or renamed, comes as "del" of the highest key
// that leaves (KEY itself when the watched node goes); one that comes into
// it, as its lines; a rename within it as "del OLDKEY" followed by the
// lines of the subtree under its new key. Lines below "conf!reg!users!"
// follow the rule of export. The watch ends when the client closes the
// connection or sends any further line, and when the changes waiting for
// the client pass the daemon's bound for watchers (its -w): the daemon then
// closes the connection. A watcher of a key that is later deleted stays,
// and sees the key's lines if it is made again.
//
// "import USER PASSWORD N" is followed by N lines in the format of
// "export" ("branch", "add", "access"; each key a full key). Only "admin"
// may import: anyone else is answered 6 and the connection closes, the
// lines unread. The daemon takes all N lines, checks each (its form, the
// key, the type and whether the value suits it, that it fits with the
// tree and with the lines before it) and only then applies them all at
// once: missing parents are made as branches, existing values take the new
// value (and type), "access" replaces the node's list. The answer is "1"
// and a newline; or, with nothing applied, "3" (a line out of form, a bad
// key, a branch where a value is or the reverse) or "5" (a value that does
// not suit its type) followed by a second line "line L: reason", L
// counting the N lines from 1. Replicas and watchers receive the imported
// changes as ordinary update lines.

namespace slavecmd {
const char* const set = "set ";
const char* const add = "add ";
const char* const branch = "branch ";
const char* const del = "del ";
const char* const access = "access ";
}  // namespace slavecmd

// The value that names the peers a master replicates to: whole dotted
// addresses, or prefixes ending in "." ("10.1.2."); items are separated by
// blanks or commas. While it is missing or empty, only 127.0.0.1 may
// replicate, and only with the administrator's credentials. Only the
// administrator may change it.
const char* const reg_allow_slaves_key = "conf!reg!allow!slaves";

// The users besides the administrator that may replicate with "replicate":
// their names, separated by blanks or commas. Only the administrator may
// change it. A replica that presents such a user of its own keeps working
// when the administrator's password changes.
const char* const reg_allow_replicators_key = "conf!reg!allow!replicators";

#endif
