// The history's journal after damage: a server answers sends with bodies
// that hold whole records, correctly checked, of an insert nobody sent, and
// the journal is then damaged at random (bits flipped, bytes changed, the
// file cut, stretches removed or zeroed): no record inside a body is ever
// read as one of the journal's. A whole record that does not check is damage
// wherever it stands, the last one too: kept in a copy and told. A journal of
// the earlier format is still read, the same way, and folded in.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "apiclient/codec.h"
#include "apiclient/history.h"
#include "apiclient/history_journal.h"
#include "apiclient/records.h"
#include "json/decode.h"
#include "json/write.h"
#include "storage/store_notices.h"
#include "store_fixture.h"
#include "text/digest.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNeverSent = "http://never-sent.invalid/FAKE";

HistoryEntry journal_entry(std::string id, std::string url = "https://api.example.test/login") {
  HistoryEntry e;
  e.id = std::move(id);
  e.name = "Login";
  e.method = "GET";
  e.url = std::move(url);
  e.status = 200;
  e.executed_at = api_timestamp();
  return e;
}

ApiSendResult journal_result(std::string body) {
  ApiSendResult out;
  out.final_url = "https://api.example.test/login";
  out.history_body.assign(body.begin(), body.end());
  return out;
}

std::string u32_bytes(std::size_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string head8(const text::Sha256Digest& digest) { return std::string(reinterpret_cast<const char*>(digest.data()), 8); }

// The steps of an insert of an entry nobody sent, and of its payload.
std::string forged_steps(int n) {
  HistoryEntry entry = journal_entry("forged-" + std::to_string(n), std::string(kNeverSent));
  Json steps = Json::array();
  steps.push_back(Json::array({"insert", json::encode(entry)}));
  return json::write_compact(steps);
}

// A record of the earlier format: sizes, steps, body, and the head of the
// SHA-256 of all of that.
std::string earlier_record(std::string_view steps, std::string_view body) {
  std::string out = u32_bytes(steps.size()) + u32_bytes(body.size()) + std::string(steps) + std::string(body);
  return out + head8(text::sha256_bytes(out));
}

// A response body as a hostile server would shape it for a journal whose
// key it knows (the strongest case): records of both formats, one after
// another and each on its own, a chain of them up to the body's end, bytes
// before them that pass for the end of a record, and records made with
// another journal's key.
std::string hostile_body(const HistoryJournalKey& key, int n) {
  HistoryJournalKey other = key;
  other[0] ^= 0x5A;
  const std::string current = history_journal_record(key, forged_steps(n), "{\"forged\":true}");
  const std::string earlier = earlier_record(forged_steps(n + 1), "{\"forged\":true}");
  std::string body = "{\"data\":\"";
  body += std::string(9, '\x7F') + current;
  body += earlier;
  body += current + current;
  body += history_journal_record(other, forged_steps(n + 2), "");
  body += std::string(1, '\n') + earlier + current;
  return body;
}

class ApiHistoryJournalDamage : public StoreFixture {
 protected:
  void SetUp() override {
    load();
    create_api_collection(*store_, "C", std::nullopt);
  }
  fs::path journal() const { return dir_.path() / "api_client.json.journal"; }
  HistoryJournalKey key() {
    return read_history_journal_bytes(read_file(journal()), text::sha256_bytes(read_file(file()))).key;
  }
  void record(const std::string& id, std::string body) {
    record_api_history_entry(*store_, journal_entry(id), request_input("c"), std::nullopt, journal_result(std::move(body)));
    sent_.insert(id);
  }
  // Records sends of ordinary bodies and, when `hostile`, of hostile ones,
  // the last one too; `ends` gets where each record ends.
  void record_sends(int count, bool hostile = true) {
    ends_ = {store_->journal().size()};
    for (int i = 0; i < count; ++i) {
      record("e" + std::to_string(i), hostile && (i % 2 == 1 || i == count - 1) ? hostile_body(key(), 10 * i) : "{\"n\":1}");
      ends_.push_back(store_->journal().size());
    }
  }
  // What a reading of `data` shows that was never sent, as text for a failure.
  std::string never_sent_in(const ApiClientData& data) const {
    std::string out;
    for (const HistoryEntry& e : data.history) {
      if (!sent_.contains(e.id) || e.url.find("never-sent") != std::string::npos) out += e.id + " " + e.url + "; ";
    }
    for (const auto& [id, payload] : data.history_payloads) {
      if (!sent_.contains(id)) out += "payload " + id + "; ";
    }
    return out;
  }
  std::vector<fs::path> damaged_copies() const {
    std::vector<fs::path> out;
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      if (item.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(item.path());
    }
    return out;
  }
  // The journal of the same records in the earlier format, for the same
  // store file.
  std::string in_earlier_format(const std::string& bytes) {
    const HistoryJournalContent content = read_history_journal_bytes(bytes, text::sha256_bytes(read_file(file())));
    std::string out = "QVAPIHJ1";
    const text::Sha256Digest digest = text::sha256_bytes(read_file(file()));
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    for (const HistoryJournalContent::Record& r : content.records) {
      const std::uint32_t steps = static_cast<std::uint8_t>(r.bytes[0]) | static_cast<std::uint8_t>(r.bytes[1]) << 8 |
                                  static_cast<std::uint8_t>(r.bytes[2]) << 16 |
                                  static_cast<std::uint32_t>(static_cast<std::uint8_t>(r.bytes[3])) << 24;
      out += earlier_record(std::string_view(r.bytes).substr(4, steps), std::string_view(r.bytes).substr(4 + steps));
    }
    return out;
  }

  std::set<std::string> sent_;
  std::vector<std::uint64_t> ends_;
};

// The two cases of the report: the last record, whose body holds a whole
// forged record at its end, loses its check to a torn write, or has one
// byte changed, wherever in it. The forged entry is never listed, nor
// written into the store file by the start that repairs the journal.
TEST_F(ApiHistoryJournalDamage, ACraftedTornTailOrChangedByteShowsNothingNeverSent) {
  record("e0", "{\"n\":1}");
  const std::uint64_t begin = store_->journal().size();
  // The body ends with the forged record: cut where the real one's check
  // begins, the file ends where the forged one does.
  const std::string forged = history_journal_record(key(), forged_steps(1), "{\"forged\":true}");
  record("e1", "{\"data\":\"" + forged);
  const std::uint64_t end = store_->journal().size();
  const std::string bytes = read_file(journal()).substr(0, end);
  const std::string store_bytes = read_file(file());
  store_.reset();

  const auto start_over = [&](const std::string& journal_bytes) {
    for (const fs::path& copy : damaged_copies()) fs::remove(copy);
    write_file(file(), store_bytes);
    write_file(journal(), journal_bytes);
  };
  const struct {
    const char* what;
    std::string bytes;
    bool damaged;
  } cases[] = {
      {"its check and end cut", bytes.substr(0, end - 9), false},
      {"its end cut", bytes.substr(0, end - 1), false},
      {"a byte of its sizes", bytes.substr(0, begin + 2) + "\x7F" + bytes.substr(begin + 3), true},
      {"a byte of its sizes' check", bytes.substr(0, begin + 9) + "\x01" + bytes.substr(begin + 10), true},
      {"a byte of its steps", bytes.substr(0, begin + 30) + "\x01" + bytes.substr(begin + 31), true},
      {"the byte before the forged record", bytes.substr(0, end - 9 - forged.size() - 1) + "\xFF" + bytes.substr(end - 9 - forged.size()), true},
      {"a byte of the forged record", bytes.substr(0, end - 9 - forged.size() + 3) + "\x01" +
                                          bytes.substr(end - 9 - forged.size() + 4), true},
      {"a byte of its check", bytes.substr(0, end - 5) + "\x01" + bytes.substr(end - 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_over(c.bytes);
    EXPECT_EQ(never_sent_in(on_disk()), "");
    const auto notices = std::make_shared<StoreNotices>();
    store_ = load_api_client_store(dir_.path(), credentials_, notices);
    EXPECT_EQ(never_sent_in(in_memory()), "");
    EXPECT_EQ(in_memory().history.size(), 1u);
    EXPECT_EQ(never_sent_in(deserialize_api_client_data(read_file(file()))), "");
    EXPECT_EQ(damaged_copies().size(), c.damaged ? 1u : 0u);
    EXPECT_EQ(notices->take().size(), c.damaged ? 1u : 0u);
    store_.reset();
  }
}

// 1,000 random damages of journals of both formats whose bodies hold
// forged records: the reading lists no entry that was never sent.
TEST_F(ApiHistoryJournalDamage, NoRandomDamageShowsARecordFromInsideABody) {
  record_sends(12);
  const std::string current = read_file(journal()).substr(0, ends_.back());
  const std::string earlier = in_earlier_format(current);
  // Both read whole as they are: every sent entry, nothing else.
  for (const std::string* bytes : {&current, &earlier}) {
    write_file(journal(), *bytes);
    const ApiClientData whole = on_disk();
    ASSERT_EQ(whole.history.size(), 12u);
    ASSERT_EQ(never_sent_in(whole), "");
  }

  std::mt19937 random(113);
  int shown = 0;
  std::string first;
  for (int trial = 0; trial < 1000; ++trial) {
    std::string bytes = trial % 2 == 0 ? current : earlier;
    // Past the header: a header changed makes the journal another store's.
    const std::size_t header = trial % 2 == 0 ? 56 : 40;
    std::uniform_int_distribution<std::size_t> place(header, bytes.size() - 1);
    const std::size_t at = place(random);
    std::string what;
    switch (trial % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
        what = "bit at " + std::to_string(at);
        break;
      case 4:
      case 5:
      case 6:
        bytes[at] = static_cast<char>(bytes[at] + 1 + random() % 255);
        what = "byte at " + std::to_string(at);
        break;
      case 7:
        bytes.resize(at);
        what = "cut at " + std::to_string(at);
        break;
      case 8: {
        const std::size_t length = 1 + random() % std::min<std::size_t>(600, bytes.size() - at);
        bytes.erase(at, length);
        what = "removed " + std::to_string(length) + " at " + std::to_string(at);
        break;
      }
      default: {
        const std::size_t length = 1 + random() % std::min<std::size_t>(600, bytes.size() - at);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), length, '\0');
        what = "zeroed " + std::to_string(length) + " at " + std::to_string(at);
      }
    }
    write_file(journal(), bytes);
    const std::string never_sent = never_sent_in(on_disk());
    if (never_sent.empty()) continue;
    if (shown++ == 0) first = std::string(trial % 2 == 0 ? "current" : "earlier") + " format, " + what + ": " + never_sent;
  }
  EXPECT_EQ(shown, 0) << "first: " << first;
}

// One bit changed anywhere in the last record, 100 times over: each time
// it is damage, not a torn write: the record is left out, the journal kept
// in a copy and the user told.
TEST_F(ApiHistoryJournalDamage, ADamagedLastRecordIsKeptAndToldEveryTime) {
  record_sends(4, false);
  const std::string bytes = read_file(journal()).substr(0, ends_.back());
  const std::string store_bytes = read_file(file());
  store_.reset();
  std::mt19937 random(2);
  std::uniform_int_distribution<std::uint64_t> place(ends_[3], ends_[4] - 1);
  int kept_and_told = 0;
  for (int trial = 0; trial < 100; ++trial) {
    for (const fs::path& copy : damaged_copies()) fs::remove(copy);
    write_file(file(), store_bytes);
    std::string damaged = bytes;
    const std::uint64_t at = place(random);
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
    write_file(journal(), damaged);

    const auto notices = std::make_shared<StoreNotices>();
    store_ = load_api_client_store(dir_.path(), credentials_, notices);
    const std::vector<StoreNotice> told = notices->take();
    const std::vector<fs::path> copies = damaged_copies();
    const bool kept = copies.size() == 1 && read_file(copies[0]) == damaged;
    const bool shown = told.size() == 1 && kept && told[0].damaged_copy == copies[0];
    EXPECT_TRUE(shown) << "bit changed at " << at - ends_[3] << " of the last record";
    EXPECT_EQ(in_memory().history.size(), 3u) << at - ends_[3];
    if (shown) ++kept_and_told;
    store_.reset();
  }
  EXPECT_EQ(kept_and_told, 100);
}

TEST_F(ApiHistoryJournalDamage, AJournalOfTheEarlierFormatIsReadAndFoldedIn) {
  record_sends(6);
  const std::string current = read_file(journal()).substr(0, ends_.back());
  const std::string earlier = in_earlier_format(current);
  const std::string store_bytes = read_file(file());
  const ApiClientData sent = in_memory();
  store_.reset();

  // Read as it is: every record, and the store file then holds them, its
  // journal started over in the current format.
  write_file(journal(), earlier);
  load();
  EXPECT_EQ(in_memory(), sent);
  EXPECT_EQ(deserialize_api_client_data(read_file(file())).history.size(), 6u);
  EXPECT_TRUE(read_file(journal()).starts_with("QVAPIHJ2"));
  record("after", "{}");
  load();
  EXPECT_EQ(in_memory().history.size(), 7u);
  store_.reset();

  // A damaged record in its middle is left out, kept and told.
  write_file(file(), store_bytes);
  std::string damaged = earlier;
  damaged[damaged.size() / 2] ^= 0x04;
  write_file(journal(), damaged);
  const auto notices = std::make_shared<StoreNotices>();
  store_ = load_api_client_store(dir_.path(), credentials_, notices);
  EXPECT_EQ(in_memory().history.size(), 5u);
  EXPECT_EQ(never_sent_in(in_memory()), "");
  ASSERT_EQ(damaged_copies().size(), 1u);
  EXPECT_EQ(read_file(damaged_copies()[0]), damaged);
  EXPECT_EQ(notices->take().size(), 1u);
}

}  // namespace
}  // namespace qv::test
