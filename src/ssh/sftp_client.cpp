#include "ssh/sftp_client.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "runtime/memory.h"
#include "ssh/connection.h"
#include "ssh/wire.h"
#include "runtime/named_thread.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

enum PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum AttributeFlags : std::uint32_t {
  kAttrSize = 0x00000001,
  kAttrUidGid = 0x00000002,
  kAttrPermissions = 0x00000004,
  kAttrAcModTime = 0x00000008,
  kAttrExtended = 0x80000000,
};

// Write requests of one call kept in flight together.
constexpr std::size_t kWritesInFlight = 16;

SftpError protocol_error(const std::string& what) { return SftpError(SftpError::Kind::Protocol, what); }

void put_attributes(std::string& out, const SftpAttributes& attributes) {
  std::uint32_t flags = 0;
  if (attributes.size) flags |= kAttrSize;
  if (attributes.uid && attributes.gid) flags |= kAttrUidGid;
  if (attributes.permissions) flags |= kAttrPermissions;
  if (attributes.atime && attributes.mtime) flags |= kAttrAcModTime;
  if (!attributes.extended.empty()) flags |= kAttrExtended;
  wire::put_u32(out, flags);
  if (flags & kAttrSize) wire::put_u64(out, *attributes.size);
  if (flags & kAttrUidGid) {
    wire::put_u32(out, *attributes.uid);
    wire::put_u32(out, *attributes.gid);
  }
  if (flags & kAttrPermissions) wire::put_u32(out, *attributes.permissions);
  if (flags & kAttrAcModTime) {
    wire::put_u32(out, *attributes.atime);
    wire::put_u32(out, *attributes.mtime);
  }
  if (flags & kAttrExtended) {
    wire::put_u32(out, static_cast<std::uint32_t>(attributes.extended.size()));
    for (const auto& [name, value] : attributes.extended) {
      wire::put_string(out, name);
      wire::put_string(out, value);
    }
  }
}

SftpAttributes read_attributes(wire::Reader& reader) {
  SftpAttributes attributes;
  const std::uint32_t flags = reader.u32();
  if (flags & kAttrSize) attributes.size = reader.u64();
  if (flags & kAttrUidGid) {
    attributes.uid = reader.u32();
    attributes.gid = reader.u32();
  }
  if (flags & kAttrPermissions) attributes.permissions = reader.u32();
  if (flags & kAttrAcModTime) {
    attributes.atime = reader.u32();
    attributes.mtime = reader.u32();
  }
  if (flags & kAttrExtended) {
    const std::uint32_t count = reader.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name(reader.string());
      std::string value(reader.string());
      attributes.extended.emplace_back(std::move(name), std::move(value));
    }
  }
  return attributes;
}

std::string path_body(std::string_view path) {
  std::string body;
  wire::put_string(body, path);
  return body;
}

// The body of an extension request on two paths; refused (Status,
// OP_UNSUPPORTED) when the server does not offer the extension.
std::string two_path_extension(bool offered, std::string_view name, const std::string& from, const std::string& to) {
  if (!offered) {
    throw SftpError(SftpError::Kind::Status, fmt::format("o servidor não oferece {}", name), kSftpOpUnsupported);
  }
  std::string body = path_body(name);
  wire::put_string(body, from);
  wire::put_string(body, to);
  return body;
}

class ChannelStream final : public SftpStream {
 public:
  explicit ChannelStream(SshChannel channel) : channel_(std::move(channel)) {}

  void send(std::string bytes, const SftpCall& call) override {
    try {
      channel_.write(std::move(bytes), call.deadline, call.cancel);
    } catch (const SshTimeout&) {
      throw SftpError(SftpError::Kind::Timeout, "o envio ao servidor SFTP excedeu o prazo");
    } catch (const SshCanceled&) {
      throw SftpError(SftpError::Kind::Canceled, "requisição SFTP cancelada");
    } catch (const SshError& failure) {
      throw SftpError(SftpError::Kind::ConnectionLost, std::string("canal SFTP encerrado: ") + failure.what());
    }
  }

  std::optional<std::string> receive() override {
    while (true) {
      std::optional<ChannelMessage> message = next_message();
      if (!message) return std::nullopt;
      switch (message->kind) {
        case ChannelMessage::Kind::Data:
          carried_data_ = true;
          return std::move(message->bytes);
        case ChannelMessage::Kind::Eof:
        case ChannelMessage::Kind::Close:
          return std::nullopt;
        default:
          continue;  // the subsystem's diagnostics and exit status are not SFTP
      }
    }
  }

  void close() override { channel_.close(); }

 private:
  // The next message of the channel. Once the stream has been quiet for a
  // moment after carrying data, this reader's heap gives back the free top
  // that the replies of a transfer left behind before it waits on.
  std::optional<ChannelMessage> next_message() {
    if (!carried_data_) return channel_.recv();
    try {
      return channel_.recv(deadline_after(kQuietBeforeHeapRelease));
    } catch (const SshTimeout&) {
      carried_data_ = false;
      release_thread_heap_top();
      return channel_.recv();
    }
  }

  SshChannel channel_;
  bool carried_data_ = false;
};

}  // namespace

std::unique_ptr<SftpStream> sftp_channel_stream(SshChannel channel) {
  return std::make_unique<ChannelStream>(std::move(channel));
}

struct SftpClient::Pending {
  std::condition_variable changed;
  bool done = false;
  std::uint64_t line = 0;
  std::optional<Reply> reply;
  std::optional<SftpError> failure;
};

std::shared_ptr<SftpClient> SftpClient::start(std::unique_ptr<SftpStream> stream, const SftpCall& call,
                                              std::shared_ptr<PerformanceRecorder> performance, SftpReopen reopen) {
  std::shared_ptr<SftpClient> client(new SftpClient());
  client->performance_ = std::move(performance);
  client->reopen_ = std::move(reopen);
  client->open_line(std::move(stream), call);

  if (client->extensions_.limits) {
    const Reply reply = client->request(kExtended, path_body("limits@openssh.com"), call);
    if (reply.type == kStatus) client->expect_status_ok(reply);
    if (reply.type != kExtendedReply) throw protocol_error("resposta inesperada ao pedido de limites SFTP");
    try {
      wire::Reader reader(reply.body());
      client->limits_.max_packet_length = reader.u64();
      client->limits_.max_read_length = reader.u64();
      client->limits_.max_write_length = reader.u64();
      client->limits_.max_open_handles = reader.u64();
    } catch (const wire::Truncated&) {
      throw protocol_error("resposta de limites SFTP malformada");
    }
    if (client->limits_.max_packet_length != 0 && client->limits_.max_packet_length < kSftpPacketLimit) {
      client->packet_limit_ = static_cast<std::uint32_t>(client->limits_.max_packet_length);
    }
  }
  return client;
}

void SftpClient::open_line(std::unique_ptr<SftpStream> stream, const SftpCall& call) {
  auto line = std::make_shared<Line>();
  line->stream = std::move(stream);
  Submitted version_request{kVersionId, std::make_shared<Pending>(),
                            std::min(call.deadline, deadline_after(kSftpRequestWait.get()))};
  {
    std::lock_guard lock(mutex_);
    line->number = next_line_++;
    version_request.line = line->number;
    version_request.pending->line = line->number;
    pending_.add(kVersionId, version_request.pending);
  }
  line->reader = NamedThread("sftp-reader", [this, raw = line.get()] { read_loop(*raw); });
  // A line that does not come up is closed and its reader joined here.
  const auto drop = [&] {
    forget(kVersionId);
    line->stream->close();
    if (line->reader.joinable()) line->reader.join();
  };
  std::string init;
  wire::put_u32(init, 5);
  wire::put_u8(init, kInit);
  wire::put_u32(init, 3);
  std::optional<Reply> version;
  try {
    line->stream->send(std::move(init), SftpCall{version_request.deadline, call.cancel});
    version = await(version_request, call);
  } catch (...) {
    drop();
    throw;
  }
  SftpExtensions offered;
  try {
    wire::Reader reader(version->body());
    const std::uint32_t number = reader.u32();
    if (number != 3) {
      drop();
      throw protocol_error(fmt::format("versão SFTP {} não suportada", number));
    }
    version_ = number;
    while (!reader.empty()) {
      const std::string_view name = reader.string();
      const std::string_view data = reader.string();
      if (name == "posix-rename@openssh.com" && data == "1") offered.posix_rename = true;
      if (name == "hardlink@openssh.com" && data == "1") offered.hardlink = true;
      if (name == "fsync@openssh.com" && data == "1") offered.fsync = true;
      if (name == "statvfs@openssh.com" && data == "2") offered.statvfs = true;
      if (name == "limits@openssh.com" && data == "1") offered.limits = true;
    }
  } catch (const wire::Truncated&) {
    drop();
    throw protocol_error("resposta de versão SFTP malformada");
  }
  std::lock_guard lock(mutex_);
  // The server is the same one: what its first channel offered stays.
  if (!line_) extensions_ = offered;
  line_ = std::move(line);
}

std::shared_ptr<SftpClient::Line> SftpClient::current_line(const SftpCall& call) {
  const auto usable = [&]() -> std::shared_ptr<Line> {
    std::lock_guard lock(mutex_);
    if (closed_) throw SftpError(SftpError::Kind::ConnectionLost, closed_reason_);
    if (line_ && !line_->given_up) return line_;
    return nullptr;
  };
  if (std::shared_ptr<Line> line = usable()) return line;
  // One new channel for everyone waiting.
  std::lock_guard reopening(reopen_mutex_);
  if (std::shared_ptr<Line> line = usable()) return line;
  open_line(reopen_(call), call);
  if (std::shared_ptr<Line> line = usable()) return line;
  throw SftpError(SftpError::Kind::ConnectionLost, "o novo canal SFTP foi encerrado");
}

void SftpClient::give_up_line(std::uint64_t number) {
  std::shared_ptr<Line> line;
  {
    std::lock_guard lock(mutex_);
    if (!reopen_ || closed_ || !line_ || line_->number != number || line_->given_up) return;
    line = line_;
    line->given_up = true;
    retired_.push_back(line);
    ++given_up_;
    // What waits behind the held request waits on the same server process.
    for (auto& [id, pending] : pending_.take_all()) {
      if (pending->line != number) {
        pending_.add(id, pending);
        continue;
      }
      pending->done = true;
      pending->failure = SftpError(SftpError::Kind::Timeout, "o servidor SFTP não respondeu a tempo");
      pending->changed.notify_all();
    }
  }
  line->stream->close();
}

std::uint64_t SftpClient::channels_given_up() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

std::optional<SftpClient::NewFileModes> SftpClient::remembered_new_file_modes() const {
  std::lock_guard lock(mutex_);
  return new_file_modes_;
}

void SftpClient::remember_new_file_modes(const NewFileModes& modes) {
  std::lock_guard lock(mutex_);
  new_file_modes_ = modes;
}

SftpClient::~SftpClient() {
  close();
  std::vector<std::shared_ptr<Line>> lines;
  {
    std::lock_guard lock(mutex_);
    lines = retired_;
    if (line_) lines.push_back(line_);
  }
  for (const std::shared_ptr<Line>& line : lines) {
    line->stream->close();
    if (line->reader.joinable()) line->reader.join();
  }
}

void SftpClient::close() {
  std::shared_ptr<Line> line;
  {
    std::lock_guard lock(mutex_);
    if (closed_reason_.empty()) closed_reason_ = "cliente SFTP fechado";
    line = line_;
  }
  if (line) line->stream->close();
}

bool SftpClient::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint32_t SftpClient::max_read_length() const {
  std::uint64_t length = packet_limit_ > 9 ? packet_limit_ - 9 : 1;  // type, id and the data's length
  if (limits_.max_read_length != 0) length = std::min(length, limits_.max_read_length);
  return static_cast<std::uint32_t>(length);
}

std::uint32_t SftpClient::max_write_length(std::size_t handle_length) const {
  const std::uint64_t overhead = 21 + handle_length;  // type, id, handle, offset, data length
  std::uint64_t length = packet_limit_ > overhead ? packet_limit_ - overhead : 1;
  if (limits_.max_write_length != 0) length = std::min(length, limits_.max_write_length);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(length, 1));
}

void SftpClient::fail_line(std::uint64_t line, const std::string& why) {
  std::lock_guard lock(mutex_);
  if (line_ && line_->number == line && !line_->given_up) {
    closed_ = true;
    if (closed_reason_.empty()) closed_reason_ = why;
  }
  const std::string reason = closed_ ? closed_reason_ : why;
  for (auto& [id, pending] : pending_.take_all()) {
    if (pending->line != line) {
      pending_.add(id, pending);
      continue;
    }
    pending->done = true;
    pending->failure = SftpError(SftpError::Kind::ConnectionLost, reason);
    pending->changed.notify_all();
  }
}

void SftpClient::read_loop(Line& line) {
  // Each packet is gathered straight into a string of its own, which becomes
  // the reply: its bytes are copied once on the way from the stream.
  std::string why = "o canal SFTP foi encerrado";
  char header[4];
  std::size_t header_got = 0;
  std::uint32_t length = 0;
  std::string packet;
  bool broken = false;
  while (!broken) {
    std::optional<std::string> chunk = line.stream->receive();
    if (!chunk) break;
    std::string_view rest = *chunk;
    while (!rest.empty()) {
      if (header_got < sizeof header) {
        const std::size_t take = std::min(sizeof header - header_got, rest.size());
        std::copy_n(rest.data(), take, header + header_got);
        header_got += take;
        rest.remove_prefix(take);
        if (header_got < sizeof header) break;
        length = wire::Reader(std::string_view(header, sizeof header)).u32();
        if (length < 1 || length > kSftpPacketLimit) {
          why = fmt::format("pacote SFTP com tamanho inválido ({} bytes)", length);
          broken = true;
          break;
        }
        packet.reserve(length);
      }
      const std::size_t take = std::min<std::size_t>(length - packet.size(), rest.size());
      packet.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (packet.size() < length) break;
      header_got = 0;
      if (!deliver(line.number, std::exchange(packet, std::string()))) {
        why = "pacote SFTP sem identificador";
        broken = true;
        break;
      }
    }
  }
  if (broken) line.stream->close();
  fail_line(line.number, why);
}

bool SftpClient::deliver(std::uint64_t line, std::string packet) {
  const auto type = static_cast<std::uint8_t>(packet[0]);
  std::uint32_t id = kVersionId;
  std::size_t body_at = 1;
  if (type != kVersion) {
    if (packet.size() < 5) return false;
    id = wire::Reader(std::string_view(packet).substr(1, 4)).u32();
    body_at = 5;
    if (id == kVersionId) return true;  // never asked for
  }
  std::lock_guard lock(mutex_);
  const std::optional<std::shared_ptr<Pending>> pending = pending_.take(id);
  if (!pending) return true;  // given up on: dropped
  if ((*pending)->line != line) {
    // A late answer of a channel given up, to an id issued again since.
    pending_.add(id, *pending);
    return true;
  }
  (*pending)->reply = Reply{type, line, std::move(packet), body_at};
  (*pending)->done = true;
  (*pending)->changed.notify_all();
  return true;
}

SftpClient::Submitted SftpClient::submit(std::uint8_t type, std::string_view head, const SftpCall& call,
                                         std::string_view payload, const SftpHandle* handle) {
  Submitted request;
  const Deadline limit = deadline_after(kSftpRequestWait.get());
  request.deadline = std::min(call.deadline, limit);
  request.limit_is_ours = limit <= call.deadline;
  request.pending = std::make_shared<Pending>();
  const std::size_t length = 1 + 4 + head.size() + payload.size();
  if (length > packet_limit_) throw protocol_error("requisição SFTP maior que o limite de pacote");
  std::shared_ptr<Line> line;
  while (!line) {
    std::shared_ptr<Line> candidate;
    if (!handle) candidate = current_line(call);
    std::lock_guard lock(mutex_);
    if (closed_) throw SftpError(SftpError::Kind::ConnectionLost, closed_reason_);
    if (handle) {
      // A handle means something only to the server process that issued it.
      if (!line_ || line_->number != handle->channel || line_->given_up) {
        throw SftpError(SftpError::Kind::ConnectionLost, "o canal SFTP deste handle foi substituído");
      }
      candidate = line_;
    }
    // Registered only on a line still in use, so that giving a line up
    // fails every request sent on it.
    if (candidate->given_up) continue;
    line = candidate;
    request.id = pending_.add(request.pending);
    request.pending->line = line->number;
    request.line = line->number;
  }
  std::string packet;
  packet.reserve(4 + length);
  wire::put_u32(packet, static_cast<std::uint32_t>(length));
  wire::put_u8(packet, type);
  wire::put_u32(packet, request.id);
  packet.append(head);
  packet.append(payload);
  try {
    line->stream->send(std::move(packet), SftpCall{request.deadline, call.cancel});
  } catch (...) {
    forget(request.id);
    throw;
  }
  return request;
}

SftpClient::Submitted SftpClient::submit_write(const SftpHandle& handle, std::uint64_t offset, std::string_view data,
                                               const SftpCall& call) {
  std::string head = path_body(handle.bytes);
  wire::put_u64(head, offset);
  wire::put_u32(head, static_cast<std::uint32_t>(data.size()));
  return submit(kWrite, head, call, data, &handle);
}

void SftpClient::forget(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  pending_.forget(id);
}

SftpClient::Reply SftpClient::await(const Submitted& request, const SftpCall& call) {
  const std::shared_ptr<Pending>& pending = request.pending;
  CancelRegistration registration;
  if (call.cancel) {
    registration = call.cancel->on_cancel([this, pending] {
      std::lock_guard lock(mutex_);
      pending->changed.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  while (!pending->done) {
    if (call.cancel && call.cancel->is_cancelled()) {
      pending_.forget(request.id);
      throw SftpError(SftpError::Kind::Canceled, "requisição SFTP cancelada");
    }
    if (std::chrono::steady_clock::now() >= request.deadline) {
      pending_.forget(request.id);
      lock.unlock();
      // Held past the limit: the channel behind it is held too.
      if (request.limit_is_ours) give_up_line(request.line);
      throw SftpError(SftpError::Kind::Timeout, "o servidor SFTP não respondeu a tempo");
    }
    pending->changed.wait_until(lock, request.deadline);
  }
  if (pending->failure) throw *pending->failure;
  return std::move(*pending->reply);
}

SftpClient::Reply SftpClient::request(std::uint8_t type, std::string_view body, const SftpCall& call,
                                     const SftpHandle* handle) {
  return await(submit(type, body, call, {}, handle), call);
}

void SftpClient::expect_status_ok(const Reply& reply) {
  if (reply.type != kStatus) throw protocol_error(fmt::format("resposta SFTP inesperada (tipo {})", reply.type));
  try {
    wire::Reader reader(reply.body());
    const std::uint32_t code = reader.u32();
    std::string message;
    if (!reader.empty()) message = std::string(reader.string());
    if (code == kSftpOk) return;
    throw SftpError(SftpError::Kind::Status, fmt::format("status SFTP {}: {}", code, message), code, message);
  } catch (const wire::Truncated&) {
    throw protocol_error("status SFTP malformado");
  }
}

SftpHandle SftpClient::expect_handle(const Reply& reply) {
  if (reply.type != kHandle) expect_status_ok(reply);
  if (reply.type != kHandle) throw protocol_error("resposta SFTP sem handle");
  try {
    wire::Reader reader(reply.body());
    return SftpHandle{std::string(reader.string()), reply.line};
  } catch (const wire::Truncated&) {
    throw protocol_error("handle SFTP malformado");
  }
}

SftpAttributes SftpClient::expect_attributes(const Reply& reply) {
  if (reply.type != kAttrs) expect_status_ok(reply);
  if (reply.type != kAttrs) throw protocol_error("resposta SFTP sem atributos");
  try {
    wire::Reader reader(reply.body());
    return read_attributes(reader);
  } catch (const wire::Truncated&) {
    throw protocol_error("atributos SFTP malformados");
  }
}

std::vector<SftpName> SftpClient::expect_names(const Reply& reply) {
  if (reply.type != kName) expect_status_ok(reply);
  if (reply.type != kName) throw protocol_error("resposta SFTP sem nomes");
  try {
    wire::Reader reader(reply.body());
    const std::uint32_t count = reader.u32();
    std::vector<SftpName> names;
    names.reserve(std::min<std::uint32_t>(count, 1024));
    for (std::uint32_t i = 0; i < count; ++i) {
      SftpName name;
      name.filename = std::string(reader.string());
      name.longname = std::string(reader.string());
      name.attributes = read_attributes(reader);
      names.push_back(std::move(name));
    }
    return names;
  } catch (const wire::Truncated&) {
    throw protocol_error("lista de nomes SFTP malformada");
  }
}

SftpHandle SftpClient::open(const std::string& path, std::uint32_t flags, const SftpAttributes& attributes,
                            const SftpCall& call) {
  std::string body = path_body(path);
  wire::put_u32(body, flags);
  put_attributes(body, attributes);
  return expect_handle(request(kOpen, body, call));
}

SftpHandle SftpClient::open_for_reading(const std::string& path, const SftpCall& call) {
  const SftpAttributes attributes = stat(path, call);
  if (attributes.permissions && !attributes.is_regular()) {
    throw SftpError(SftpError::Kind::NotRegularFile, "not a regular file: " + path, *attributes.permissions & 0170000);
  }
  return open(path, kSftpRead, {}, call);
}

SftpHandle SftpClient::opendir(const std::string& path, const SftpCall& call) {
  return expect_handle(request(kOpendir, path_body(path), call));
}

void SftpClient::close_handle(const SftpHandle& handle, const SftpCall& call) {
  expect_status_ok(request(kClose, path_body(handle.bytes), call, &handle));
}

std::optional<std::string> SftpClient::read(const SftpHandle& handle, std::uint64_t offset, std::uint32_t length,
                                            const SftpCall& call) {
  std::string body = path_body(handle.bytes);
  wire::put_u64(body, offset);
  wire::put_u32(body, std::min(length, max_read_length()));
  const Reply reply = request(kRead, body, call, &handle);
  if (reply.type == kData) {
    try {
      wire::Reader reader(reply.body());
      return std::string(reader.string());
    } catch (const wire::Truncated&) {
      throw protocol_error("dados SFTP malformados");
    }
  }
  try {
    expect_status_ok(reply);
  } catch (const SftpError& failure) {
    if (failure.kind == SftpError::Kind::Status && failure.status == kSftpEof) return std::nullopt;
    throw;
  }
  throw protocol_error("resposta SFTP sem dados");
}

void SftpClient::write(const SftpHandle& handle, std::uint64_t offset, std::string_view data, const SftpCall& call) {
  const std::size_t chunk = max_write_length(handle.bytes.size());
  std::deque<Submitted> in_flight;
  try {
    std::size_t done = 0;
    while (done < data.size() || !in_flight.empty()) {
      while (in_flight.size() < kWritesInFlight && done < data.size()) {
        const std::string_view piece = data.substr(done, chunk);
        in_flight.push_back(submit_write(handle, offset + done, piece, call));
        done += piece.size();
      }
      const Submitted next = in_flight.front();
      in_flight.pop_front();
      expect_status_ok(await(next, call));
    }
  } catch (...) {
    for (const Submitted& request : in_flight) forget(request.id);
    throw;
  }
}

std::uint64_t SftpClient::read_pipelined(const SftpHandle& handle, std::uint64_t offset, std::uint32_t length,
                                         std::size_t in_flight, const std::function<bool(std::string_view)>& on_data,
                                         const SftpCall& call, SftpAttributes* attributes) {
  const std::uint32_t piece = std::max<std::uint32_t>(1, std::min(length, max_read_length()));
  const std::size_t window = std::max<std::size_t>(1, in_flight);
  struct Outstanding {
    Submitted request;
    std::uint64_t offset = 0;
  };
  std::deque<Outstanding> outstanding;
  auto forget_outstanding = [&] {
    for (const Outstanding& entry : outstanding) forget(entry.request.id);
    outstanding.clear();
  };
  std::uint64_t next_offset = offset;
  std::uint64_t delivered = 0;
  // The FSTAT goes out with the first reads and costs no round trip of its own.
  std::optional<Submitted> attributes_request;
  const auto finish = [&] {
    forget_outstanding();
    if (attributes_request) {
      const Reply reply = await(*attributes_request, call);
      attributes_request.reset();
      try {
        *attributes = expect_attributes(reply);
      } catch (const SftpError& refused) {
        // A server that will not tell leaves them unknown.
        if (refused.kind != SftpError::Kind::Status) throw;
        *attributes = SftpAttributes{};
      }
    }
    return delivered;
  };
  try {
    if (attributes) attributes_request = submit(kFstat, path_body(handle.bytes), call);
    while (true) {
      while (outstanding.size() < window) {
        std::string body = path_body(handle.bytes);
        wire::put_u64(body, next_offset);
        wire::put_u32(body, piece);
        outstanding.push_back(Outstanding{submit(kRead, body, call, {}, &handle), next_offset});
        next_offset += piece;
      }
      const Outstanding oldest = outstanding.front();
      outstanding.pop_front();
      const Reply reply = await(oldest.request, call);
      if (reply.type != kData) {
        try {
          expect_status_ok(reply);
        } catch (const SftpError& failure) {
          if (failure.kind == SftpError::Kind::Status && failure.status == kSftpEof) {
            return finish();
          }
          throw;
        }
        throw protocol_error("resposta SFTP sem dados");
      }
      std::string_view data;
      try {
        wire::Reader reader(reply.body());
        data = reader.string();
      } catch (const wire::Truncated&) {
        throw protocol_error("dados SFTP malformados");
      }
      if (data.size() > piece) throw protocol_error("o servidor SFTP enviou mais dados do que o pedido");
      if (data.empty()) {
        // No bytes counts as the end, as with a single read.
        return finish();
      }
      delivered += data.size();
      if (!on_data(data)) {
        return finish();
      }
      if (data.size() < piece) {
        // The answers already under way start past a gap: drop them and go on
        // right after the bytes received.
        forget_outstanding();
        next_offset = oldest.offset + data.size();
      }
    }
  } catch (...) {
    forget_outstanding();
    if (attributes_request) forget(attributes_request->id);
    throw;
  }
}

ScopedSftpHandle::~ScopedSftpHandle() {
  if (!open_) return;
  try {
    client_.close_handle(handle_, call_);
  } catch (const SftpError&) {
    // See the class comment: the close of a handle given up on is not news.
  }
}

void ScopedSftpHandle::close() {
  if (!open_) return;
  open_ = false;
  client_.close_handle(handle_, call_);
}

SftpWriter::SftpWriter(SftpClient& client, SftpHandle handle, std::size_t in_flight, SftpCall call)
    : client_(client), handle_(std::move(handle)), in_flight_limit_(std::max<std::size_t>(1, in_flight)), call_(call) {}

SftpWriter::~SftpWriter() {
  for (const InFlight& entry : in_flight_) client_.forget(entry.request.id);
}

void SftpWriter::await_oldest() {
  const InFlight oldest = in_flight_.front();
  in_flight_.pop_front();
  try {
    client_.expect_status_ok(client_.await(oldest.request, call_));
  } catch (...) {
    for (const InFlight& entry : in_flight_) client_.forget(entry.request.id);
    in_flight_.clear();
    throw;
  }
  acknowledged_ += oldest.bytes;
}

void SftpWriter::write(std::uint64_t offset, std::string_view data) {
  const std::size_t chunk = client_.max_write_length(handle_.bytes.size());
  std::size_t done = 0;
  while (done < data.size()) {
    while (in_flight_.size() >= in_flight_limit_) await_oldest();
    const std::string_view piece = data.substr(done, chunk);
    in_flight_.push_back(InFlight{client_.submit_write(handle_, offset + done, piece, call_), piece.size()});
    ++requests_;
    done += piece.size();
  }
}

void SftpWriter::finish() {
  while (!in_flight_.empty()) await_oldest();
}

std::optional<std::vector<SftpName>> SftpClient::readdir(const SftpHandle& handle, const SftpCall& call) {
  const Reply reply = request(kReaddir, path_body(handle.bytes), call, &handle);
  if (reply.type == kStatus) {
    try {
      expect_status_ok(reply);
    } catch (const SftpError& failure) {
      if (failure.kind == SftpError::Kind::Status && failure.status == kSftpEof) return std::nullopt;
      throw;
    }
  }
  return expect_names(reply);
}

SftpAttributes SftpClient::stat(const std::string& path, const SftpCall& call) {
  return expect_attributes(request(kStat, path_body(path), call));
}

SftpAttributes SftpClient::lstat(const std::string& path, const SftpCall& call) {
  return expect_attributes(request(kLstat, path_body(path), call));
}

SftpAttributes SftpClient::fstat(const SftpHandle& handle, const SftpCall& call) {
  return expect_attributes(request(kFstat, path_body(handle.bytes), call, &handle));
}

void SftpClient::setstat(const std::string& path, const SftpAttributes& attributes, const SftpCall& call) {
  std::string body = path_body(path);
  put_attributes(body, attributes);
  expect_status_ok(request(kSetstat, body, call));
}

void SftpClient::fsetstat(const SftpHandle& handle, const SftpAttributes& attributes, const SftpCall& call) {
  std::string body = path_body(handle.bytes);
  put_attributes(body, attributes);
  expect_status_ok(request(kFsetstat, body, call, &handle));
}

std::string SftpClient::realpath(const std::string& path, const SftpCall& call) {
  std::vector<SftpName> names = expect_names(request(kRealpath, path_body(path), call));
  if (names.empty()) throw protocol_error("resposta REALPATH sem nomes");
  return std::move(names.front().filename);
}

void SftpClient::rename(const std::string& from, const std::string& to, const SftpCall& call) {
  std::string body = path_body(from);
  wire::put_string(body, to);
  expect_status_ok(request(kRename, body, call));
}

void SftpClient::posix_rename(const std::string& from, const std::string& to, const SftpCall& call) {
  expect_status_ok(request(kExtended, two_path_extension(extensions_.posix_rename, "posix-rename@openssh.com", from, to),
                           call));
}

void SftpClient::hardlink(const std::string& from, const std::string& to, const SftpCall& call) {
  expect_status_ok(
      request(kExtended, two_path_extension(extensions_.hardlink, "hardlink@openssh.com", from, to), call));
}

std::uint64_t SftpClient::file_system_id(const std::string& path, const SftpCall& call) {
  if (!extensions_.statvfs) {
    throw SftpError(SftpError::Kind::Status, "o servidor não oferece statvfs@openssh.com", kSftpOpUnsupported);
  }
  std::string body = path_body("statvfs@openssh.com");
  wire::put_string(body, path);
  const Reply reply = request(kExtended, body, call);
  if (reply.type == kStatus) expect_status_ok(reply);
  if (reply.type != kExtendedReply) throw protocol_error("resposta inesperada ao pedido statvfs SFTP");
  try {
    // f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree,
    // f_favail, then f_fsid.
    wire::Reader reader(reply.body());
    for (int i = 0; i < 8; ++i) (void)reader.u64();
    return reader.u64();
  } catch (const wire::Truncated&) {
    throw protocol_error("resposta statvfs SFTP malformada");
  }
}

SftpClient::Started::Started(Started&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), sent_(std::move(other.sent_)) {}

SftpClient::Started& SftpClient::Started::operator=(Started&& other) noexcept {
  if (this != &other) {
    if (client_) client_->forget(sent_.id);
    client_ = std::exchange(other.client_, nullptr);
    sent_ = std::move(other.sent_);
  }
  return *this;
}

SftpClient::Started::~Started() {
  if (client_) client_->forget(sent_.id);
}

SftpClient::Started SftpClient::start(std::uint8_t type, std::string_view body, const SftpCall& call) {
  Started started;
  started.sent_ = submit(type, body, call);
  started.client_ = this;
  return started;
}

SftpClient::Reply SftpClient::finish(Started& started, const SftpCall& call) {
  if (started.client_ != this) throw protocol_error("requisição SFTP já concluída");
  started.client_ = nullptr;
  return await(started.sent_, call);
}

SftpClient::Started SftpClient::start_lstat(const std::string& path, const SftpCall& call) {
  return start(kLstat, path_body(path), call);
}

SftpClient::Started SftpClient::start_stat(const std::string& path, const SftpCall& call) {
  return start(kStat, path_body(path), call);
}

SftpClient::Started SftpClient::start_realpath(const std::string& path, const SftpCall& call) {
  return start(kRealpath, path_body(path), call);
}

SftpClient::Started SftpClient::start_posix_rename(const std::string& from, const std::string& to,
                                                   const SftpCall& call) {
  return start(kExtended, two_path_extension(extensions_.posix_rename, "posix-rename@openssh.com", from, to), call);
}

SftpClient::Started SftpClient::start_remove(const std::string& path, const SftpCall& call) {
  return start(kRemove, path_body(path), call);
}

SftpAttributes SftpClient::await_attributes(Started& started, const SftpCall& call) {
  return expect_attributes(finish(started, call));
}

std::string SftpClient::await_realpath(Started& started, const SftpCall& call) {
  std::vector<SftpName> names = expect_names(finish(started, call));
  if (names.empty()) throw protocol_error("resposta REALPATH sem nomes");
  return std::move(names.front().filename);
}

void SftpClient::await_status(Started& started, const SftpCall& call) { expect_status_ok(finish(started, call)); }

void SftpClient::remove(const std::string& path, const SftpCall& call) {
  expect_status_ok(request(kRemove, path_body(path), call));
}

void SftpClient::mkdir(const std::string& path, const SftpAttributes& attributes, const SftpCall& call) {
  std::string body = path_body(path);
  put_attributes(body, attributes);
  expect_status_ok(request(kMkdir, body, call));
}

void SftpClient::rmdir(const std::string& path, const SftpCall& call) {
  expect_status_ok(request(kRmdir, path_body(path), call));
}

void SftpClient::symlink(const std::string& target, const std::string& link_path, const SftpCall& call) {
  std::string body = path_body(target);
  wire::put_string(body, link_path);
  expect_status_ok(request(kSymlink, body, call));
}

std::string SftpClient::readlink(const std::string& path, const SftpCall& call) {
  std::vector<SftpName> names = expect_names(request(kReadlink, path_body(path), call));
  if (names.empty()) throw protocol_error("resposta READLINK sem nomes");
  return std::move(names.front().filename);
}

}  // namespace qv
