// The key space of the loads, and the database file that dbfile writes from
// it straight in the daemon's record format.

#include <gdbm.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "bench/regbench.h"
#include "ntypes/string.h"
#include "server/tree/node.h"
#include "server/tree/noderecord.h"

namespace regbench {

std::string KeySpace::Branch(long i) const {
  return opt.prefix + "!g" + std::to_string(i / opt.group);
}

// GDBM's hash adds up the key's bytes, each shifted by its position, so
// keys that differ only in digits collide in crowds, and every collision
// costs GDBM a read of the stored key. Names of letters spread over the
// alphabet, as real names do, unless -D asks for the digits.
std::string KeySpace::Key(long i) const {
  std::string key = Branch(i) + "!";
  if (opt.digit_names) return key + "k" + std::to_string(i % opt.group);
  unsigned x = static_cast<unsigned>(i) * 2654435761u;  // a bijection
  for (int j = 0; j < 7; j++, x /= 26) key += static_cast<char>('a' + x % 26);
  return key;
}

std::string PlainValue(int bytes) {
  std::string plain;
  for (int i = 0; i < bytes; i++) plain += static_cast<char>('a' + i % 26);
  return plain;
}

std::string Base64(const std::string& plain) {
  String v(plain.data(), plain.size());
  v.PemEncode();
  return std::string(v.Chars(), v.Len());
}

int WriteDbFile(const Options& o) {
  const std::string path = o.home + "/etc/reg.data";
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  if (exists != o.append) {
    fprintf(stderr, exists ? "%s exists; give a fresh installation or -A\n"
                           : "%s does not exist; -A adds to a database\n",
            path.c_str());
    return -1;
  }
  // GDBM's memory map is remapped each time the file grows, copying as it
  // goes: a million records take four times as long through it. The file is
  // the same either way, and is written without the synchronised mode.
  GDBM_FILE db = gdbm_open(path.c_str(), 8192,
                           (exists ? GDBM_WRITER : GDBM_WRCREAT) | GDBM_NOMMAP,
                           0600, nullptr);
  if (!db) {
    fprintf(stderr, "cannot open %s: %s\n", path.c_str(),
            gdbm_strerror(gdbm_errno));
    return -1;
  }
  const std::string branch = {node_mark_branch, ' ', node_no_access, ' '};
  const std::string value = std::string{node_mark_value, ' ', node_no_access,
                                        ' '} +
                            std::to_string(Node::text) + " " +
                            Base64(PlainValue(o.value_bytes));
  long failed = 0;
  auto put = [&](const std::string& key, const std::string& record) {
    datum k = {const_cast<char*>(key.data()), (int)key.size()};
    datum v = {const_cast<char*>(record.data()), (int)record.size()};
    failed += gdbm_store(db, k, v, GDBM_REPLACE) != 0;
  };
  if (!exists) {
    // The daemon listens on every interface, and this database lets anyone
    // write below "dynamic": admit clients of this machine only.
    put("conf", branch);
    put("conf!reg", branch);
    put("conf!reg!allow", branch);
    put("conf!reg!allow!IP",
        std::string{node_mark_value, ' ', node_no_access, ' '} +
            std::to_string(Node::text) + " " + Base64("127.0.0.1"));
  }
  for (size_t bang = o.prefix.find('!'); bang != std::string::npos;
       bang = o.prefix.find('!', bang + 1))
    put(o.prefix.substr(0, bang), branch);
  put(o.prefix, branch);
  KeySpace space(o);
  for (long i = 0; i < o.keys; i++) {
    if (i % o.group == 0) put(space.Branch(i), branch);
    put(space.Key(i), value);
  }
  if (gdbm_sync(db) != 0) failed++;
  gdbm_close(db);
  if (failed > 0) {
    fprintf(stderr, "%ld records could not be stored\n", failed);
    return -1;
  }
  printf("dbfile keys=%ld bytes=%lld\n", o.keys,
         stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1LL);
  return 0;
}

}  // namespace regbench
