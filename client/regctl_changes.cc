// regctl's commands that change keys: set, add, addbr, del, rename,
// setaccess and copy. Each sends the credentials of -u; a refusal is
// explained, after the registry's short text, where regctl can say what to
// do about it.

#include <stdio.h>

#include <string>

#include "client/regctl.h"
#include "proto/regproto.h"

namespace regctl {

namespace {

// What the values of a type may hold, for a type-check refusal; null for a
// type that takes any bytes.
const char* Accepts(Registry::RegType type) {
  switch (type) {
    case Registry::integer:
      return "an optional - and decimal digits, nothing else (8080, -1)";
    case Registry::boolean:
      return "yes, no, y or n, in any case";
    default:
      return nullptr;
  }
}

// Says, after the registry's short text, what to do about the refusal of a
// change to `key`: a missing parent of a new key, or a value that its type
// does not take. `given` is the type of an add, null for set: the daemon
// checks a value against the type of an existing key, so that is looked up.
void Explain(const Call& call, Registry& reg, const std::string& key,
             const Registry::RegType* given) {
  if (reg.result_code == result_not_found && given != nullptr &&
      !call.options.makeparents) {
    fprintf(stderr,
            "regctl: a parent branch of %s does not exist; -m "
            "(--makeparents) creates missing parents\n",
            key.c_str());
    return;
  }
  if (reg.result_code != result_type_check) return;
  String ignored;
  Registry::RegType type = given != nullptr ? *given : Registry::text;
  reg.Get(View(key), ignored, &type);
  const char* accepts = Accepts(type);
  if (accepts == nullptr) return;
  fprintf(stderr, "regctl: %s is of type %s, which accepts %s\n", key.c_str(),
          Registry::TypeName(type), accepts);
}

// The type word of "add" that names a secret given as its digest already;
// the other words are the protocol's type names.
const char* const DIGEST_WORD = "digest";

// The type of an add by its word. False for a word that names none.
bool TypeOf(const std::string& word, Registry::RegType& type) {
  if (word == DIGEST_WORD) {
    type = Registry::encrypted_digest;
    return true;
  }
  for (int t = Registry::text; t <= Registry::encrypted; t++) {
    type = static_cast<Registry::RegType>(t);
    if (word == Registry::TypeName(type)) return true;
  }
  return false;
}

}  // namespace

int DoSet(const Call& call, Registry& reg) {
  std::string value;
  if (call.args.size() > 1)
    value = call.args[1];
  else if (!ReadValue(0, value))
    return EXIT_FAILURE_;
  int status =
      WithPassword(call, reg, "set failed", [&](String& u, String& p) {
        return reg.Set(View(call.args[0]), View(value), u, p);
      });
  if (status != EXIT_OK) Explain(call, reg, call.args[0], nullptr);
  return status;
}

const char* CheckAdd(const Call& call) {
  Registry::RegType type;
  return TypeOf(call.args[0], type) ? nullptr : "add: unknown type";
}

int DoAdd(const Call& call, Registry& reg) {
  Registry::RegType type = Registry::text;
  TypeOf(call.args[0], type);
  std::string value;
  if (call.args.size() > 2)
    value = call.args[2];
  else if (!ReadValue(type == Registry::encrypted, value))
    return EXIT_FAILURE_;
  int status =
      WithPassword(call, reg, "add failed", [&](String& u, String& p) {
        return reg.Add(View(call.args[1]), View(value), u, p, type,
                       call.options.makeparents);
      });
  if (status != EXIT_OK) Explain(call, reg, call.args[1], &type);
  return status;
}

int DoAddBranch(const Call& call, Registry& reg) {
  int status =
      WithPassword(call, reg, "addbr failed", [&](String& u, String& p) {
        return reg.AddBranch(View(call.args[0]), u, p,
                             call.options.makeparents);
      });
  Registry::RegType branch = Registry::text;
  if (status != EXIT_OK) Explain(call, reg, call.args[0], &branch);
  return status;
}

int DoDelete(const Call& call, Registry& reg) {
  return WithPassword(call, reg, "del failed", [&](String& u, String& p) {
    return reg.Delete(View(call.args[0]), u, p);
  });
}

int DoRename(const Call& call, Registry& reg) {
  return WithPassword(call, reg, "rename failed", [&](String& u, String& p) {
    return reg.Rename(View(call.args[0]), View(call.args[1]), u, p);
  });
}

int DoSetAccess(const Call& call, Registry& reg) {
  std::string names;
  for (size_t i = 1; i < call.args.size(); i++) {
    if (i > 1) names += ' ';
    names += call.args[i];
  }
  return WithPassword(call, reg, "setaccess failed",
                      [&](String& u, String& p) {
                        return reg.SetAccess(View(call.args[0]), View(names),
                                             u, p);
                      });
}

int DoCopy(const Call& call, Registry& reg) {
  return WithPassword(call, reg, "copy failed", [&](String& u, String& p) {
    return reg.Copy(View(call.args[0]), View(call.args[1]), u, p);
  });
}

}  // namespace regctl
