// The history's journal: changes of the history land in it instead of a
// rewritten store, are read back over the store at start-up, are folded
// into the store once it has grown, and survive a torn tail, a stale
// journal, a lost body file and a failed write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "apiclient/history.h"
#include "apiclient/history_journal.h"
#include "apiclient/records.h"
#include "json/decode.h"
#include "json/write.h"
#include "logging/log.h"
#include "runtime/unique_fd.h"
#include "storage/store_notices.h"
#include "store_fixture.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

HistoryEntry sent_entry(std::string id) {
  HistoryEntry e;
  e.id = std::move(id);
  e.name = "Login";
  e.method = "GET";
  e.url = "https://api.example.test/login";
  e.status = 200;
  e.duration_ms = 3;
  e.response_size = 4;
  e.executed_at = api_timestamp();
  e.response_headers = {{"content-type", "application/json"}};
  return e;
}

ApiSendResult sent_result(std::string body) {
  ApiSendResult out;
  out.headers = {{"content-type", "application/json"}};
  out.final_url = "https://api.example.test/login";
  out.history_body.assign(body.begin(), body.end());
  return out;
}

// Appends to a file beyond its present size fail (EFBIG) while it lives.
class FileSizeCap {
 public:
  explicit FileSizeCap(std::uintmax_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = previous_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

class ApiHistoryJournal : public StoreFixture {
 protected:
  void SetUp() override {
    load();
    // The store file exists from here on, and the journal beside it.
    create_api_collection(*store_, "C", std::nullopt);
  }
  fs::path journal() const { return dir_.path() / "api_client.json.journal"; }
  // Where the journal's records end (the file makes room ahead).
  std::uint64_t journal_end() const { return store_->journal().size(); }
  HistoryEntry record(const std::string& id, std::string body = "{\"ok\":1}") {
    return record_api_history_entry(*store_, sent_entry(id), request_input("c"), std::nullopt,
                                    sent_result(std::move(body)));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const HistoryEntry& e : in_memory().history) out.push_back(e.id);
    return out;
  }
};

TEST_F(ApiHistoryJournal, ChangesGoToTheJournalAndReadBackOverTheStore) {
  const std::string store_bytes = read_file(file());
  record("r1");
  push_api_history_entry(*store_, sent_entry("p1"));
  record("r2", std::string(kHistoryJournalBodyLimit + 1, 'b'));
  set_api_history_favorite(*store_, "r1", true);
  delete_api_history_entry(*store_, "r2");
  EXPECT_EQ(read_file(file()), store_bytes);
  EXPECT_GT(fs::file_size(journal()), 0u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"p1", "r1"}));
  EXPECT_EQ(in_memory(), on_disk());
  EXPECT_FALSE(fs::exists(bodies() / "r2.bin"));

  // A new start reads the same document and goes on with the same journal.
  const ApiClientData before = in_memory();
  load();
  EXPECT_EQ(in_memory(), before);
  record("r3");
  EXPECT_EQ(read_file(file()), store_bytes);
  EXPECT_EQ(in_memory(), on_disk());
  // A small body lives in its record until the journal is folded in.
  EXPECT_FALSE(fs::exists(bodies() / "r3.bin"));
  EXPECT_EQ(open_api_history_entry(*store_, "r3", "l").response->body_base64, "eyJvayI6MX0=");

  // A whole save folds the journal in, the bodies it held written as files.
  create_api_collection(*store_, "D", std::nullopt);
  EXPECT_EQ(deserialize_api_client_data(read_file(file())), in_memory());
  EXPECT_EQ(on_disk(), in_memory());
  EXPECT_EQ(read_file(bodies() / "r3.bin"), "{\"ok\":1}");
  EXPECT_EQ(read_file(bodies() / "r1.bin"), "{\"ok\":1}");
  EXPECT_EQ(open_api_history_entry(*store_, "r3", "l").response->body_base64, "eyJvayI6MX0=");
}

TEST_F(ApiHistoryJournal, AGrownJournalIsFoldedIntoTheStore) {
  const std::string body(60 * 1024, 'x');
  std::uint64_t largest = 0;
  int folds = 0;
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t before = journal_end();
    record("e" + std::to_string(i), body + std::to_string(i));
    // The fold goes on after the change that asked for it.
    store_->folds().wait();
    const std::uint64_t after = journal_end();
    largest = std::max(largest, after);
    if (after < before) {
      ++folds;
      // The fold made the room the next records go to: their flushes write
      // no more than the records.
      EXPECT_GE(fs::file_size(journal()), after + 8 * kHistoryJournalBodyLimit) << "after entry " << i;
    }
  }
  EXPECT_GE(folds, 1);
  EXPECT_LE(largest, kHistoryJournalMinBytes + kHistoryJournalBodyLimit + 4096);
  // The folded entries are in the store file itself, their bodies in files.
  const ApiClientData folded = deserialize_api_client_data(read_file(file()));
  EXPECT_GE(folded.history.size(), 16u);
  EXPECT_EQ(on_disk(), in_memory());
  for (const HistoryEntry& e : folded.history) {
    EXPECT_EQ(read_file(bodies() / (e.id + ".bin")), body + e.id.substr(1)) << e.id;
  }
  for (const HistoryEntry& e : in_memory().history) {
    EXPECT_EQ(text::base64_decode(open_api_history_entry(*store_, e.id, "l").response->body_base64),
              body + e.id.substr(1))
        << e.id;
  }
}

TEST_F(ApiHistoryJournal, ATornTailLosesOnlyTheRecordItCuts) {
  record("kept-1");
  record("kept-2");
  const std::uintmax_t whole = journal_end();
  record("torn");
  const ApiClientData with_two = [&] {
    ApiClientData data = in_memory();
    data.history.erase(data.history.begin());
    data.history_payloads.erase("torn");
    return data;
  }();
  // The last record cut anywhere, by the end of the file or by the zeros
  // of the room made ahead: it is not read, and nothing else is lost.
  const std::string bytes = read_file(journal()).substr(0, journal_end());
  const std::string room(64 * 1024, '\0');
  for (const std::uintmax_t cut : {whole + 1, whole + 8, whole + 17, (whole + bytes.size()) / 2, bytes.size() - 1}) {
    write_file(journal(), bytes.substr(0, cut));
    EXPECT_EQ(on_disk(), with_two) << cut;
    write_file(journal(), bytes.substr(0, cut) + room);
    EXPECT_EQ(on_disk(), with_two) << cut << " in the room made ahead";
  }

  // Start-up cuts the torn rest away, keeping no copy: later records are
  // read after it.
  load();
  EXPECT_EQ(in_memory(), with_two);
  for (const auto& item : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(item.path().filename().string().find(".damaged-"), std::string::npos) << item.path();
  }
  record("after");
  EXPECT_EQ(on_disk(), in_memory());
  EXPECT_EQ(ids(), (std::vector<std::string>{"after", "kept-2", "kept-1"}));
}

// One bit changed in a record in the middle of the journal, wherever in
// that record: the record is left out, the 29 records around it are read,
// and the damaged journal is kept beside the store and told of before the
// store is written whole and the journal starts over.
TEST_F(ApiHistoryJournal, ADamagedRecordInTheMiddleLosesOnlyItself) {
  std::vector<std::uint64_t> ends = {journal_end()};
  std::vector<std::string> all;
  for (int i = 0; i < 30; ++i) {
    all.push_back("e" + std::to_string(i));
    record(all.back(), "{\"n\":" + std::to_string(i) + "}");
    ends.push_back(journal_end());
  }
  const std::string bytes = read_file(journal());
  const std::uint64_t begin = ends[15];
  const std::uint64_t size = ends[16] - begin;
  const struct {
    const char* where;
    std::uint64_t at;
    unsigned char bit;
  } flips[] = {
      {"the steps' size, made larger", begin + 1, 0x10},
      {"the steps' size, made smaller", begin, 0x04},
      {"the body's size", begin + 4, 0x01},
      {"the sizes' check", begin + 12, 0x02},
      {"the steps", begin + size / 2, 0x20},
      {"the check", begin + size - 3, 0x80},
      {"the record's last byte", begin + size - 1, 0x08},
  };
  std::vector<std::string> expected;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (*it != "e15") expected.push_back(*it);
  }
  for (const auto& flip : flips) {
    SCOPED_TRACE(flip.where);
    store_.reset();
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      if (item.path().filename().string().find(".damaged-") != std::string::npos) fs::remove(item.path());
    }
    std::string damaged = bytes;
    damaged[flip.at] = static_cast<char>(damaged[flip.at] ^ flip.bit);
    write_file(journal(), damaged);
    const std::string store_bytes = read_file(file());

    log::Capture capture;
    const auto notices = std::make_shared<StoreNotices>();
    store_ = load_api_client_store(dir_.path(), credentials_, notices);
    EXPECT_EQ(ids(), expected);
    EXPECT_EQ(open_api_history_entry(*store_, "e16", "l").response->body_base64, "eyJuIjoxNn0=");

    std::vector<fs::path> copies;
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      if (item.path().filename().string().starts_with("api_client.json.journal.damaged-")) copies.push_back(item.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), damaged);
    const std::vector<StoreNotice> told = notices->take();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].message, "O diário do histórico \"" + journal().string() +
                                   "\" tinha registros danificados, que foram descartados; os demais registros foram "
                                   "mantidos. Uma cópia do arquivo foi guardada em \"" +
                                   copies[0].string() + "\".");
    const auto logged = capture.with_message("registros danificados do diário do histórico descartados");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("kept"), "29");

    // The store file holds the 29 now; the journal started over.
    EXPECT_NE(read_file(file()), store_bytes);
    EXPECT_EQ(deserialize_api_client_data(read_file(file())).history.size(), 29u);
    const auto again = std::make_shared<StoreNotices>();
    store_.reset();
    store_ = load_api_client_store(dir_.path(), credentials_, again);
    EXPECT_EQ(ids(), expected);
    EXPECT_FALSE(again->pending());
    // Back to the journal the test damages next.
    store_.reset();
    write_file(file(), store_bytes);
    write_file(journal(), bytes);
  }
}

TEST_F(ApiHistoryJournal, ARecordThatChecksButDoesNotReadEndsTheJournalForGood) {
  // Records of entries whose every field is fixed: recorded again, the same
  // change makes a record of the same bytes.
  const auto fixed = [](std::string id) {
    HistoryEntry e = sent_entry(std::move(id));
    e.executed_at = "2099-01-01T00:00:00+00:00";
    return e;
  };
  const auto record_fixed = [&](const std::string& id) {
    record_api_history_entry(*store_, fixed(id), request_input("c"), std::nullopt, sent_result("{\"ok\":1}"));
  };
  const std::uint64_t start = journal_end();
  record_fixed("n");
  const std::uint64_t n_end = journal_end();
  record_fixed("later");
  const std::string bytes = read_file(journal()).substr(0, journal_end());
  const std::string header = bytes.substr(0, start);
  const std::string later = bytes.substr(n_end);

  // In place of the first record, one of the same size whose checks hold
  // but whose steps do not read, then a whole record after it.
  const std::size_t size = n_end - start;
  const HistoryJournalKey key = read_history_journal_bytes(bytes, text::sha256_bytes(read_file(file()))).key;
  std::string steps = "[[\"unknown\",\"";
  steps.append(size - 25 - steps.size() - 3, 'a').append("\"]]");
  const std::string unreadable = history_journal_record(key, steps, "");
  ASSERT_EQ(unreadable.size(), size);
  write_file(journal(), header + unreadable + later);

  // Nothing after the record that does not read counts, also once a new
  // record has taken its place.
  load();
  EXPECT_TRUE(ids().empty());
  record_fixed("n");
  EXPECT_EQ(journal_end(), n_end);
  EXPECT_EQ(ids(), std::vector<std::string>{"n"});
  EXPECT_EQ(on_disk().history.size(), 1u);
  EXPECT_EQ(on_disk(), in_memory());
}

TEST_F(ApiHistoryJournal, AJournalOfAnotherStoreFileIsIgnored) {
  record("e1");
  const std::string old_store = read_file(file());
  const std::string old_journal = read_file(journal());
  // A save folded the journal into a new store file...
  create_api_collection(*store_, "D", std::nullopt);
  const ApiClientData folded = in_memory();
  // ...and ended before the journal started over: its records, already in
  // the file, are not read twice.
  write_file(journal(), old_journal);
  EXPECT_EQ(on_disk(), folded);

  // The save ended after the old file became the backup, before the new one
  // took its place: the backup is read, with the journal that applies to it.
  fs::remove(file());
  write_file(dir_.path() / "api_client.json.bak", old_store);
  load();
  EXPECT_EQ(ids(), std::vector<std::string>{"e1"});
  EXPECT_EQ(in_memory().collections.size(), 1u);
}

// A store file of megabytes is read a piece at a time, its digest taken
// beside the read: the journal written for it applies at the next start,
// also when it comes from the backup after an unusable file, and it does not
// apply to a file one byte apart.
TEST_F(ApiHistoryJournal, ALongStoreFileKeepsItsJournalByTheDigestTakenAsItIsRead) {
  create_api_collection(*store_, "Long", std::string(5 * 1024 * 1024, 'x'));
  ASSERT_GE(fs::file_size(file()), 4u * 1024 * 1024);
  record("e1");
  const std::string long_store = read_file(file());
  const std::string long_journal = read_file(journal());
  load();
  EXPECT_EQ(ids(), std::vector<std::string>{"e1"});

  std::string other = long_store;
  other[other.find("xxxx")] = 'y';
  write_file(file(), other);
  load();
  EXPECT_TRUE(ids().empty());

  write_file(file(), std::string(5 * 1024 * 1024, '['));
  write_file(dir_.path() / "api_client.json.bak", long_store);
  write_file(journal(), long_journal);
  load();
  EXPECT_EQ(ids(), std::vector<std::string>{"e1"});
}

TEST_F(ApiHistoryJournal, BodiesInRecordsOutliveARestartAndLargeOnesAreFiles) {
  record("small", "corpo pequeno");
  record("gone", "corpo podado");
  delete_api_history_entry(*store_, "gone");
  record("large", std::string(kHistoryJournalBodyLimit + 10, 'L'));
  // A large body is flushed as its file before its record is written.
  EXPECT_EQ(read_file(bodies() / "large.bin"), std::string(kHistoryJournalBodyLimit + 10, 'L'));
  load();
  EXPECT_EQ(open_api_history_entry(*store_, "small", "l").response->body_base64, "Y29ycG8gcGVxdWVubw==");
  save_whole();
  EXPECT_EQ(read_file(bodies() / "small.bin"), "corpo pequeno");
  EXPECT_FALSE(fs::exists(bodies() / "gone.bin"));
  // A file broken since is reported when its entry is opened.
  write_file(bodies() / "large.bin", "");
  EXPECT_EQ(error_of([&] { open_api_history_entry(*store_, "large", "l"); }).message,
            "O body histórico falhou na validação de integridade.");
}

TEST_F(ApiHistoryJournal, AnEntryRecordedAgainKeepsOnlyItsNewBody) {
  // The first body lives in its record; the second, too large for one, is a
  // file: it alone is read back, and it alone is written when the journal
  // is folded in.
  const std::string large(kHistoryJournalBodyLimit + 10, 'N');
  record("again", "corpo antigo");
  record("again", large);
  const auto body_of = [&] {
    return text::base64_decode(open_api_history_entry(*store_, "again", "l").response->body_base64);
  };
  EXPECT_EQ(body_of(), large);
  save_whole();
  EXPECT_EQ(read_file(bodies() / "again.bin"), large);
  load();
  EXPECT_EQ(body_of(), large);
}

TEST_F(ApiHistoryJournal, AFileReplacedByABodyInARecordGoesWithItsEntry) {
  // The other way round: the first body is a file, the second lives in its
  // record; deleting the entry leaves no file behind.
  record("again", std::string(kHistoryJournalBodyLimit + 10, 'F'));
  ASSERT_TRUE(fs::exists(bodies() / "again.bin"));
  record("again", "corpo novo");
  EXPECT_EQ(open_api_history_entry(*store_, "again", "l").response->body_base64, "Y29ycG8gbm92bw==");
  delete_api_history_entry(*store_, "again");
  EXPECT_FALSE(fs::exists(bodies() / "again.bin"));
  save_whole();
  EXPECT_FALSE(fs::exists(bodies() / "again.bin"));
}

TEST_F(ApiHistoryJournal, AFailedSaveSparesABodyStillBeingWrittenForASend) {
  // A send writes its large body while it arrives, outside the store's lock.
  std::string body(kHistoryJournalBodyLimit * 2, 'W');
  HistoryBodyWriter writer(*store_, "sending");
  writer.begin(body.data(), body.size());
  writer.ended(body.size());
  writer.wait_written();
  // Meanwhile another change fails to save (a folder stands where the
  // store's temporary file goes): what it throws away is its own.
  const fs::path blocked = dir_.path() / "api_client.json.tmp";
  fs::create_directory(blocked);
  EXPECT_THROW(set_active_api_environment(*store_, std::nullopt), AppError);
  fs::remove(blocked);

  record_api_history_entry(*store_, sent_entry("sending"), request_input("c"), std::nullopt, sent_result(""), &writer);
  // The file takes its name once the entry holds it; an open waits for that.
  EXPECT_EQ(text::base64_decode(open_api_history_entry(*store_, "sending", "l").response->body_base64), body);
  EXPECT_EQ(read_file(bodies() / "sending.bin"), body);
}

// The buffer a large body arrived in goes with the answer: its file's write
// must let go of it at once, even while a write of the file cannot go on (a
// disk that holds writes back, a slow share), whether the buffer is let go
// before the answer or held until the answer is out. A FIFO stands where the
// body's file is written, and nobody reads it until the buffer is let go and
// wiped, or freed (a buffer this large is unmapped when freed, so a read of
// it afterwards ends the test).
TEST_F(ApiHistoryJournal, ALargeBodysBufferIsLetGoWhileItsFileWriteIsHeldUp) {
  std::vector<std::uint8_t> sent(8 * 1024 * 1024);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 131 % 251);
  fs::create_directories(bodies());
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held until answered" : "let go before the answer");
    const std::string id = held ? "held" : "released";
    const fs::path fifo = bodies() / (id + ".tmp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const auto queued = [&] {
      int bytes = 0;
      ::ioctl(reader.get(), FIONREAD, &bytes);
      return bytes;
    };
    const int capacity = ::fcntl(reader.get(), F_GETPIPE_SZ);

    std::vector<std::uint8_t> body = sent;
    HistoryBodyWriter writer(*store_, id);
    writer.begin(reinterpret_cast<const char*>(body.data()), body.size());
    writer.arrived(body.size() / 2);
    writer.ended(body.size());
    // The write is held up: the FIFO is full and nobody reads it.
    for (int i = 0; i < 500 && queued() < capacity; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(queued(), capacity);
    record_api_history_entry(*store_, sent_entry(id), request_input("c"), std::nullopt, sent_result(""), &writer);

    std::shared_ptr<const std::vector<std::uint8_t>> holder;
    if (held) holder = writer.hold_buffer(std::move(body));
    auto let_go = std::async(std::launch::async, [&] {
      if (held) {
        holder.reset();
      } else {
        writer.release_buffer();
      }
    });
    const bool prompt = let_go.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the buffer was held until the file's write went on";
    // Still nothing read: the buffer was let go while the write was held up.
    EXPECT_EQ(queued(), capacity);
    if (prompt && !held) std::fill(body.begin(), body.end(), 'X');

    // What the file got is the body as it arrived, not what its buffer held
    // after it was let go.
    std::vector<std::uint8_t> written;
    std::uint8_t piece[65536];
    for (;;) {
      const ssize_t got = ::read(reader.get(), piece, sizeof piece);
      if (got == 0) break;
      if (got > 0) {
        written.insert(written.end(), piece, piece + got);
      } else {
        ASSERT_EQ(errno, EAGAIN);
        pollfd wait{reader.get(), POLLIN, 0};
        ASSERT_GT(::poll(&wait, 1, 10'000), 0) << written.size() << " bytes came";
      }
    }
    let_go.wait();
    EXPECT_EQ(written.size(), sent.size());
    EXPECT_TRUE(written == sent) << "the file got bytes other than the body's";
  }
}

TEST_F(ApiHistoryJournal, AFailedAppendChangesNothing) {
  // A journal larger than the large body below, so that only its record
  // fails to fit.
  record("e1", std::string(kHistoryJournalBodyLimit, '1'));
  record("e0", std::string(kHistoryJournalBodyLimit, '0'));
  const ApiClientData before = in_memory();
  {
    // Room made ahead in the file holds no more records.
    const FileSizeCap cap(journal_end());
    EXPECT_THROW(record("e2"), AppError);
    EXPECT_THROW(push_api_history_entry(*store_, sent_entry("p")), AppError);
    EXPECT_THROW(record("big", std::string(kHistoryJournalBodyLimit + 1, 'b')), AppError);
  }
  EXPECT_EQ(in_memory(), before);
  EXPECT_FALSE(fs::exists(bodies() / "big.bin"));
  record("e3");
  EXPECT_EQ(on_disk(), in_memory());
  EXPECT_EQ(ids(), (std::vector<std::string>{"e3", "e0", "e1"}));
}

TEST_F(ApiHistoryJournal, ChangesMadeAtOnceAreAllKeptInOneOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  set_api_history_retention(*store_, HistoryRetention{1000, 50, 30, 268435456, true});
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          record(id);
        } else {
          push_api_history_entry(*store_, sent_entry(id));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(in_memory().history.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(on_disk(), in_memory());
}

TEST_F(ApiHistoryJournal, AFoldAfterTheSendKeepsTheBodiesKeptAndNoneDeletedMeanwhile) {
  // Folds run beside the changes that follow them: entries deleted while a
  // fold writes the files of the bodies it copied leave no file behind, and
  // every kept body reads back, now and after a restart.
  set_api_history_retention(*store_, HistoryRetention{1000, 1000, 30, 1ull << 32, true});
  const std::string body(60 * 1024, 'y');
  constexpr int kEntries = 60;
  std::mutex mutex;
  std::condition_variable recorded_more;
  int recorded = 0;
  std::thread deleting([&] {
    for (int k = 0; k < kEntries; k += 2) {
      {
        std::unique_lock lock(mutex);
        recorded_more.wait(lock, [&] { return recorded > k; });
      }
      delete_api_history_entry(*store_, "e" + std::to_string(k));
    }
  });
  for (int i = 0; i < kEntries; ++i) {
    record("e" + std::to_string(i), body + std::to_string(i));
    std::lock_guard lock(mutex);
    ++recorded;
    recorded_more.notify_all();
  }
  deleting.join();
  store_->folds().wait();
  ASSERT_TRUE(fs::exists(bodies())) << "no fold wrote a body file";

  const auto check = [&](const char* when) {
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = "e" + std::to_string(i);
      if (i % 2 == 0) {
        EXPECT_FALSE(fs::exists(bodies() / (id + ".bin"))) << id << " " << when;
        continue;
      }
      EXPECT_EQ(text::base64_decode(open_api_history_entry(*store_, id, "l").response->body_base64),
                body + std::to_string(i))
          << id << " " << when;
    }
    EXPECT_EQ(ids().size(), static_cast<std::size_t>(kEntries / 2)) << when;
  };
  check("in the running store");
  EXPECT_EQ(on_disk(), in_memory());
  load();
  check("after a restart");
}


// A record's bytes are a stored format: the compact text of the array of
// its steps, each an array led by its name, framed by the sizes of steps
// and body and their check, the body, and the check of sizes, steps and
// body and a line feed; each check the head of the SHA-256 of the
// journal's key and what it covers.
TEST(ApiHistoryRecord, ARecordIsItsStepsTreeFramedWithItsBody) {
  HistoryJournalKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string_view key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  const auto framed = [&](std::string_view steps, std::string_view body) {
    std::string sizes(8, '\0');
    for (int i = 0; i < 4; ++i) {
      sizes[i] = static_cast<char>((steps.size() >> (8 * i)) & 0xFF);
      sizes[4 + i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    }
    const text::Sha256Digest head = text::sha256_bytes(std::string(key_bytes) + sizes);
    const text::Sha256Digest check = text::sha256_bytes(std::string(key_bytes) + sizes + std::string(steps) + std::string(body));
    return sizes + std::string(reinterpret_cast<const char*>(head.data()), 8) + std::string(steps) +
           std::string(body) + std::string(reinterpret_cast<const char*>(check.data()), 8) + "\n";
  };
  ApiClientData data;
  HistoryPayload kept;
  kept.request_snapshot.collection_id = "c";
  kept.request_snapshot.name = "Relatório";
  kept.request_snapshot.auth.value = AuthConfig::Bearer{"[SECRETO]"};
  kept.final_url = "https://h/p";
  kept.favorite = true;
  data.history_payloads["old"] = kept;
  data.history.push_back(sent_entry("old"));
  data.history.push_back(sent_entry("repeat"));
  std::map<std::string, std::string> journal_bodies;
  HistoryFacts facts;
  HistoryChange change(data, "/nonexistent-bodies", journal_bodies, &facts);
  ASSERT_NE(change.facts(), nullptr);
  EXPECT_TRUE(change.empty());

  HistoryEntry entry = sent_entry("new");
  entry.name = "ação \"x\"";
  entry.response_body_snippet = std::string("\xff");
  HistoryPayload payload = kept;
  payload.favorite = false;
  payload.body_handle = "new.bin";
  payload.body_sha256 = text::sha256_hex("{\"ok\":1}");
  payload.body_size = 8;
  const std::string body = "{\"ok\":1}";

  change.set_save_response_bodies(true);
  change.put_payload("new", payload, std::string_view(body));
  change.insert_front(entry);
  // Where an entry stands is written while the facts are known: a
  // favourite given up makes them be learnt again.
  change.remove_entry("repeat", 2);
  change.remove_entry("absent");
  change.set_favorite("old", false);
  change.delete_body("old");
  change.strip_details_from(2);
  EXPECT_FALSE(change.empty());

  const auto step = [](std::string_view name, std::initializer_list<Json> values) {
    Json out = Json::array();
    out.push_back(std::string(name));
    for (const Json& value : values) out.push_back(value);
    return out;
  };
  Json steps = Json::array();
  steps.push_back(step("save_bodies", {true}));
  steps.push_back(step("payload", {"new", json::encode(payload), true}));
  steps.push_back(step("insert", {json::encode(entry)}));
  steps.push_back(step("remove", {"repeat", std::size_t{2}}));
  steps.push_back(step("remove", {"absent"}));
  steps.push_back(step("favorite", {"old", false}));
  steps.push_back(step("delete_body", {"old"}));
  steps.push_back(step("strip", {std::size_t{2}}));
  const std::string text = json::write_compact(steps);
  EXPECT_EQ(change.record(key), framed(text, body));
  EXPECT_EQ(history_journal_record(key, text, body), framed(text, body));

  // An empty change's record holds an empty array and no body.
  HistoryChange none(data, "/nonexistent-bodies", journal_bodies);
  EXPECT_EQ(none.record(key), framed("[]", ""));
}

}  // namespace
}  // namespace qv::test
