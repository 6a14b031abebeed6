// A credential store in memory that can be told to fail, as the real one
// fails: for chosen calls, or for the n-th call from now.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/credential_store.h"
#include "credentials/secrets.h"

namespace qv::test {

class FaultyCredentialStore : public InMemoryCredentialStore {
 public:
  enum class Op { Read, Write, Remove };
  // The calls for which it answers true fail as the store itself would.
  std::function<bool(Op op, std::string_view account)> fails;
  // Every call so far, reads included.
  int calls = 0;

  // Fails the n-th call from now (1 is the next call) and only that one.
  void fail_call(int n) {
    const int target = calls + n;
    fails = [this, target](Op, std::string_view) { return calls == target; };
  }

  std::optional<SecretString> read(const CredentialEntry& entry) override {
    check(Op::Read, entry);
    return InMemoryCredentialStore::read(entry);
  }
  void write(const CredentialEntry& entry, const SecretString& secret) override {
    check(Op::Write, entry);
    InMemoryCredentialStore::write(entry, secret);
  }
  void remove(const CredentialEntry& entry) override {
    check(Op::Remove, entry);
    InMemoryCredentialStore::remove(entry);
  }

  // The value under an account, read without counting.
  std::optional<std::string> value(const std::string& account) {
    const auto held = InMemoryCredentialStore::read(credential_entry(account));
    if (!held) return std::nullopt;
    return std::string(held->view());
  }
  void put(const std::string& account, const std::string& secret) {
    InMemoryCredentialStore::write(credential_entry(account), SecretString(secret));
  }

 private:
  void check(Op op, const CredentialEntry& entry) {
    ++calls;
    if (fails && fails(op, entry.account)) throw CredentialStoreFailure("falha simulada");
  }
};

}  // namespace qv::test
