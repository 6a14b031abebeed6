// An SFTP version 3 client (draft-ietf-secsh-filexfer-02, with OpenSSH's
// extensions) over any byte stream, normally the "sftp" subsystem channel of
// an SSH session. One client is shared by every SFTP operation of a session:
// requests from any number of threads are in flight at once, each reply goes
// to its request by request id, and every request is bounded by the client's
// request limit (10 s), by the caller's own deadline and by the caller's
// cancellation token, whichever comes first. A request given up on is
// forgotten: its late reply is dropped.
//
// A server that holds one request past the request limit (a FIFO opened
// with no writer blocks OpenSSH's sftp-server in open(), and every request
// behind it) would hold every later one too. So a client that can open its
// channel again gives that channel up then: the held request and the others
// waiting on that channel fail, and later requests go to a new channel on
// the same connection. Handles of the channel given up are refused from then
// on instead of being sent to a server that never issued them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "performance/performance.h"
#include "rpc/pending.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "ssh/ssh_error.h"
#include "runtime/named_thread.h"

namespace qv {

class SshChannel;

inline constexpr NamedWait kSftpRequestWait{"sftp.request", std::chrono::seconds(10)};

// The largest packet the client sends or accepts (length field value).
inline constexpr std::uint32_t kSftpPacketLimit = 262'144;

// SSH_FX_* status codes.
enum SftpStatusCode : std::uint32_t {
  kSftpOk = 0,
  kSftpEof = 1,
  kSftpNoSuchFile = 2,
  kSftpPermissionDenied = 3,
  kSftpFailure = 4,
  kSftpBadMessage = 5,
  kSftpNoConnection = 6,
  kSftpConnectionLost = 7,
  kSftpOpUnsupported = 8,
};

// SSH_FXF_* open flags.
enum SftpOpenFlags : std::uint32_t {
  kSftpRead = 0x01,
  kSftpWrite = 0x02,
  kSftpAppend = 0x04,
  kSftpCreate = 0x08,
  kSftpTruncate = 0x10,
  kSftpExclusive = 0x20,
};

class SftpError : public std::runtime_error {
 public:
  enum class Kind {
    Status,          // the server answered with a status other than OK
    Timeout,         // no answer within the request limit or the caller's deadline
    Canceled,        // the caller's token fired
    ConnectionLost,  // the stream ended or the client was closed
    Protocol,        // a malformed or unexpected reply, or a request too large to send
    NotRegularFile,  // open_for_reading found a folder, FIFO, device or socket and sent no OPEN
  };

  SftpError(Kind kind, const std::string& text, std::uint32_t status = 0, std::string server_message = {})
      : std::runtime_error(text), kind(kind), status(status), server_message(std::move(server_message)) {}

  Kind kind;
  std::uint32_t status;        // with Kind::Status; with Kind::NotRegularFile, the file-type bits seen
  std::string server_message;  // with Kind::Status
};

struct SftpAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;  // with the file-type bits
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;

  bool is_directory() const { return permissions && (*permissions & 0170000) == 0040000; }
  bool is_regular() const { return permissions && (*permissions & 0170000) == 0100000; }
  bool is_symlink() const { return permissions && (*permissions & 0170000) == 0120000; }
  friend bool operator==(const SftpAttributes&, const SftpAttributes&) = default;
};

struct SftpName {
  std::string filename;
  std::string longname;
  SftpAttributes attributes;
};

// An open file or folder on the server (the server's opaque handle), and the
// channel of the client that issued it (the first one is 0).
struct SftpHandle {
  std::string bytes;
  std::uint64_t channel = 0;
};

// What the server offered at the start, each extension only with the
// version OpenSSH defines for it.
struct SftpExtensions {
  bool posix_rename = false;  // "posix-rename@openssh.com" "1"
  bool hardlink = false;      // "hardlink@openssh.com" "1"
  bool fsync = false;         // "fsync@openssh.com" "1"
  bool statvfs = false;       // "statvfs@openssh.com" "2"
  bool limits = false;        // "limits@openssh.com" "1"
};

// The server's limits (zero: no limit), from the limits extension.
struct SftpServerLimits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
};

// How far one call may wait, besides the client's request limit.
struct SftpCall {
  Deadline deadline = kNoDeadline;
  const CancellationToken* cancel = nullptr;
};

// The byte stream the client runs on.
class SftpStream {
 public:
  virtual ~SftpStream() = default;
  // Sends the bytes whole (one packet at a time; calls may come from several
  // threads), taking them over. Throws SftpError (ConnectionLost, Timeout,
  // Canceled).
  virtual void send(std::string bytes, const SftpCall& call) = 0;
  // The next bytes; none at the end of the stream. Called by one thread.
  virtual std::optional<std::string> receive() = 0;
  // Ends the stream: receive() returns none from then on.
  virtual void close() = 0;
};

// The stream of an SSH channel on which the "sftp" subsystem was requested.
std::unique_ptr<SftpStream> sftp_channel_stream(SshChannel channel);

// Opens a new stream to the same server, for a client whose channel was
// given up. Throws SftpError, or an AppError the calls answer as it is (a
// server that is not the one the session confirmed).
using SftpReopen = std::function<std::unique_ptr<SftpStream>(const SftpCall& call)>;

class SftpClient {
 public:
  // Sends the version request, reads the server's version and extensions,
  // asks the server's limits when offered, and starts the reader. Waits for
  // each answer within the request limit and `call`. The file operations
  // built on the client record their spans into `performance`; a client
  // started without one records none. With `reopen`, a channel that holds a
  // request past the request limit is given up and replaced (see above).
  // Throws SftpError.
  static std::shared_ptr<SftpClient> start(std::unique_ptr<SftpStream> stream, const SftpCall& call = {},
                                           std::shared_ptr<PerformanceRecorder> performance = nullptr,
                                           SftpReopen reopen = nullptr);
  // Closes the stream and joins the reader; waiting requests fail with
  // ConnectionLost.
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  std::uint32_t server_version() const { return version_; }
  const SftpExtensions& extensions() const { return extensions_; }
  const SftpServerLimits& server_limits() const { return limits_; }
  // kSftpPacketLimit, or the server's smaller nonzero packet length.
  std::uint32_t packet_limit() const { return packet_limit_; }
  // The largest read one request may ask for, and the largest write one
  // request may carry (for a handle of `handle_length` bytes).
  std::uint32_t max_read_length() const;
  std::uint32_t max_write_length(std::size_t handle_length) const;

  // Adds a span to the recorder the client was started with, if any.
  void record_span(std::string_view span, std::uint64_t elapsed_ms, std::uint64_t bytes, std::uint64_t calls,
                   std::uint64_t estimated_round_trips) const {
    if (performance_) performance_->record(span, elapsed_ms, bytes, calls, estimated_round_trips);
  }

  bool is_closed() const;
  // Closes the stream; waiting and later requests fail with ConnectionLost.
  void close();
  // How many channels were given up for a held request.
  std::uint64_t channels_given_up() const;

  // What the server gives a new file, as a probe found it: its mode when
  // created with none asked for, and whether the mode of an open file can be
  // changed. Kept for the client's life: the server process's umask and
  // refusals do not change, and a write into each of many folders (a tree's
  // upload) must not pay a probe of its own.
  struct NewFileModes {
    std::optional<std::uint32_t> mode;  // the low twelve bits
    bool settable = false;
    // The owner the server gives a file the account creates: the account
    // as the server knows it.
    std::optional<std::uint32_t> owner;
  };
  std::optional<NewFileModes> remembered_new_file_modes() const;
  void remember_new_file_modes(const NewFileModes& modes);

  SftpHandle open(const std::string& path, std::uint32_t flags, const SftpAttributes& attributes = {},
                  const SftpCall& call = {});
  // Opens `path` for reading once a STAT (following links, as the OPEN
  // does) shows a regular file; anything else throws NotRegularFile without
  // an OPEN. The server opens what it is asked to as it stands: a FIFO with
  // no writer blocks the whole server in open(), and with it every later
  // request of this client. Attributes without the file-type bits pass, as
  // nothing can be told from them.
  SftpHandle open_for_reading(const std::string& path, const SftpCall& call = {});
  SftpHandle opendir(const std::string& path, const SftpCall& call = {});
  void close_handle(const SftpHandle& handle, const SftpCall& call = {});
  // Up to `length` bytes at `offset` (clamped to max_read_length()); none at
  // the end of the file.
  std::optional<std::string> read(const SftpHandle& handle, std::uint64_t offset, std::uint32_t length,
                                  const SftpCall& call = {});
  // Writes all bytes at `offset`, in requests of at most max_write_length()
  // bytes kept in flight together.
  void write(const SftpHandle& handle, std::uint64_t offset, std::string_view data, const SftpCall& call = {});
  // Reads from `offset` to the end of the file with up to `in_flight` READ
  // requests of `length` bytes (clamped to max_read_length()) outstanding at
  // once, and hands the data to `on_data` in offset order, each piece once.
  // `on_data` returns false to stop early. A short answer before the end
  // restarts the pipeline right after it, so nothing is skipped. Requests
  // still outstanding when it returns or throws are forgotten. Returns the
  // bytes delivered. Throws SftpError, or what `on_data` throws. With
  // `attributes`, the handle's FSTAT answer (the file being read, whatever
  // its name meanwhile names) is stored there.
  std::uint64_t read_pipelined(const SftpHandle& handle, std::uint64_t offset, std::uint32_t length,
                               std::size_t in_flight, const std::function<bool(std::string_view data)>& on_data,
                               const SftpCall& call = {}, SftpAttributes* attributes = nullptr);
  // The next names of a folder; none at its end.
  std::optional<std::vector<SftpName>> readdir(const SftpHandle& handle, const SftpCall& call = {});

  SftpAttributes stat(const std::string& path, const SftpCall& call = {});
  SftpAttributes lstat(const std::string& path, const SftpCall& call = {});
  SftpAttributes fstat(const SftpHandle& handle, const SftpCall& call = {});
  void setstat(const std::string& path, const SftpAttributes& attributes, const SftpCall& call = {});
  void fsetstat(const SftpHandle& handle, const SftpAttributes& attributes, const SftpCall& call = {});

  // The server's canonical absolute form of `path` (the first name of its answer).
  std::string realpath(const std::string& path, const SftpCall& call = {});
  // SSH_FXP_RENAME: fails when `to` exists on most servers.
  void rename(const std::string& from, const std::string& to, const SftpCall& call = {});
  // "posix-rename@openssh.com": replaces `to` atomically. Throws SftpError
  // (Status, OP_UNSUPPORTED) when the server does not offer it.
  void posix_rename(const std::string& from, const std::string& to, const SftpCall& call = {});
  // "hardlink@openssh.com": a second name `to` for the file `from`; fails
  // when `to` exists. Throws SftpError (Status, OP_UNSUPPORTED) when the
  // server does not offer it.
  void hardlink(const std::string& from, const std::string& to, const SftpCall& call = {});
  // "statvfs@openssh.com": the id of the file system that holds `path` (its
  // f_fsid), the same for every folder of one file system. Throws SftpError
  // (Status, OP_UNSUPPORTED) when the server does not offer it.
  std::uint64_t file_system_id(const std::string& path, const SftpCall& call = {});
  void remove(const std::string& path, const SftpCall& call = {});
  void mkdir(const std::string& path, const SftpAttributes& attributes = {}, const SftpCall& call = {});
  void rmdir(const std::string& path, const SftpCall& call = {});
  // Creates `link_path` pointing at `target`. Sent in OpenSSH's argument
  // order (target first), which is what servers implement.
  void symlink(const std::string& target, const std::string& link_path, const SftpCall& call = {});
  std::string readlink(const std::string& path, const SftpCall& call = {});

 private:
  friend class SftpWriter;
  struct Pending;
  struct Reply {
    std::uint8_t type = 0;
    std::uint64_t line = 0;     // the channel it came on
    std::string packet;         // the whole packet after its length
    std::size_t body_at = 0;    // where what follows the request id starts
    std::string_view body() const { return std::string_view(packet).substr(body_at); }
  };

  // One channel's stream and the thread reading it.
  struct Line {
    std::uint64_t number = 0;
    std::unique_ptr<SftpStream> stream;
    NamedThread reader;
    bool given_up = false;  // under mutex_
  };

  // Replies carry an id of their own; the version answer has none and is
  // handed to this reserved id.
  static constexpr std::uint32_t kVersionId = 0;

  SftpClient() = default;

  // Sends one request (type, then id, then `body`) and waits for its reply.
  Reply request(std::uint8_t type, std::string_view body, const SftpCall& call, const SftpHandle* handle = nullptr);
  // Registers and sends one request; await() waits for its reply. The body is
  // `head` followed by `payload`, given apart so that a write's data is
  // copied once into the packet.
  struct Submitted {
    std::uint32_t id = 0;
    std::shared_ptr<Pending> pending;
    Deadline deadline;
    std::uint64_t line = 0;
    // The deadline is the request limit's, not an earlier one of the caller.
    bool limit_is_ours = false;
  };
  // `handle`: the request names that handle, and goes only to its channel.
  Submitted submit(std::uint8_t type, std::string_view head, const SftpCall& call, std::string_view payload = {},
                   const SftpHandle* handle = nullptr);
  Submitted submit_write(const SftpHandle& handle, std::uint64_t offset, std::string_view data, const SftpCall& call);
  Reply await(const Submitted& request, const SftpCall& call);
  void forget(std::uint32_t id);

  void expect_status_ok(const Reply& reply);
  SftpHandle expect_handle(const Reply& reply);
  SftpAttributes expect_attributes(const Reply& reply);
  std::vector<SftpName> expect_names(const Reply& reply);

  // Starts the reader of a new line and exchanges the versions on it.
  void open_line(std::unique_ptr<SftpStream> stream, const SftpCall& call);
  // The line new requests go to, a new one when the last was given up.
  std::shared_ptr<Line> current_line(const SftpCall& call);
  // Gives up the line numbered `number` after a request held past the limit.
  void give_up_line(std::uint64_t number);

  void read_loop(Line& line);
  // Hands one whole packet to its request. False when it is malformed.
  bool deliver(std::uint64_t line, std::string packet);
  // Fails the requests waiting on the line; the client closes with its
  // current line unless that line was given up.
  void fail_line(std::uint64_t line, const std::string& why);

  std::shared_ptr<PerformanceRecorder> performance_;
  SftpReopen reopen_;
  std::mutex reopen_mutex_;
  std::uint32_t version_ = 0;
  SftpExtensions extensions_;
  SftpServerLimits limits_;
  std::uint32_t packet_limit_ = kSftpPacketLimit;

  mutable std::mutex mutex_;
  // The version request waits under the id its answer lacks.
  rpc::PendingTable<std::uint32_t, std::shared_ptr<Pending>> pending_{kVersionId};
  bool closed_ = false;
  std::string closed_reason_;
  std::shared_ptr<Line> line_;
  // Lines given up, whose readers are joined when the client goes.
  std::vector<std::shared_ptr<Line>> retired_;
  std::uint64_t next_line_ = 0;
  std::uint64_t given_up_ = 0;
  std::optional<NewFileModes> new_file_modes_;

 public:
  // A request sent ahead of its answer, so that independent requests share
  // one round trip: start several, then finish each with its await_*. One
  // left unfinished is forgotten when it goes.
  class Started {
   public:
    Started() = default;
    Started(Started&& other) noexcept;
    Started& operator=(Started&& other) noexcept;
    ~Started();

   private:
    friend class SftpClient;
    SftpClient* client_ = nullptr;
    Submitted sent_;
  };
  Started start_lstat(const std::string& path, const SftpCall& call = {});
  Started start_stat(const std::string& path, const SftpCall& call = {});
  Started start_realpath(const std::string& path, const SftpCall& call = {});
  Started start_posix_rename(const std::string& from, const std::string& to, const SftpCall& call = {});
  Started start_remove(const std::string& path, const SftpCall& call = {});
  // Each throws SftpError like the request's own call.
  SftpAttributes await_attributes(Started& started, const SftpCall& call = {});
  std::string await_realpath(Started& started, const SftpCall& call = {});
  void await_status(Started& started, const SftpCall& call = {});

 private:
  Started start(std::uint8_t type, std::string_view body, const SftpCall& call);
  Reply finish(Started& started, const SftpCall& call);
};

// An open file or folder that closes itself when it goes. That close is
// quiet: the outcome that ended the handle's use (its data, or the failure
// being reported) is what counts. close() closes it now and reports.
class ScopedSftpHandle {
 public:
  ScopedSftpHandle(SftpClient& client, SftpHandle handle, SftpCall call = {})
      : client_(client), handle_(std::move(handle)), call_(call) {}
  ~ScopedSftpHandle();
  ScopedSftpHandle(const ScopedSftpHandle&) = delete;
  ScopedSftpHandle& operator=(const ScopedSftpHandle&) = delete;

  const SftpHandle& get() const { return handle_; }
  // Throws SftpError; the handle counts as closed either way.
  void close();

 private:
  SftpClient& client_;
  SftpHandle handle_;
  SftpCall call_;
  bool open_ = true;
};

// Writes one file as a stream of pieces while up to `in_flight` WRITE
// requests stay unanswered, so that a slow link is kept busy between pieces.
// Not shared between threads. Requests still unanswered when it is destroyed
// are forgotten.
class SftpWriter {
 public:
  SftpWriter(SftpClient& client, SftpHandle handle, std::size_t in_flight, SftpCall call = {});
  ~SftpWriter();
  SftpWriter(const SftpWriter&) = delete;
  SftpWriter& operator=(const SftpWriter&) = delete;

  // Sends the bytes at `offset` in requests of at most max_write_length()
  // bytes, first waiting for the oldest answers while the window is full.
  // Throws SftpError of a failed answer.
  void write(std::uint64_t offset, std::string_view data);
  // Waits for every answer. Throws SftpError of a failed one.
  void finish();
  // Bytes whose requests the server has answered, counted in send order.
  std::uint64_t acknowledged() const { return acknowledged_; }
  // WRITE requests sent so far.
  std::uint64_t requests() const { return requests_; }

 private:
  struct InFlight {
    SftpClient::Submitted request;
    std::size_t bytes = 0;
  };
  void await_oldest();

  SftpClient& client_;
  SftpHandle handle_;
  std::size_t in_flight_limit_;
  SftpCall call_;
  std::deque<InFlight> in_flight_;
  std::uint64_t acknowledged_ = 0;
  std::uint64_t requests_ = 0;
};

}  // namespace qv
