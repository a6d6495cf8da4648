#include "sync/connection.h"

#include <QDateTime>

#include <algorithm>

#include "sync/transport.h"

namespace Sync {

const char BaseConnection::kStreamOpening[] = "<?xml version = '1.0' encoding = 'utf-8'?><stream:stream>";

namespace {

// Rough cost of one received element beyond its bytes.
const qint64 kElementCost = 128;

QByteArray MakePackIdx() {
  const qint64 usecs = QDateTime::currentMSecsSinceEpoch() * 1000;
  return QByteArray::number(usecs / 1000000) + QByteArray::number(usecs % 1000000);
}

bool IsForbiddenControl(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The characters XML 1.0 admits in a document.
bool IsXmlChar(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

QByteArray Latin1(const QStringRef& text) {
  return text.toLatin1();
}

// Levels of elements that carry ov's content below the element they go into: an "ov" element per
// child level, "v" (or "rv", "rov") elements for a node's values.
int TreeContentDepth(const OV& ov) {
  int depth = ov.values.isEmpty() ? 0 : 1;
  for (auto it = ov.childrens.constBegin(); it != ov.childrens.constEnd(); ++it)
    depth = std::max(depth, 1 + TreeContentDepth(it.value()));
  return depth;
}

}  // namespace

bool BaseConnection::TreeFitsMessage(const OV& ov) {
  // The request element itself is the first level.
  return 1 + TreeContentDepth(ov) <= kMaxDepth;
}

QByteArray MaskToken(const QByteArray& token) {
  if (token.isEmpty()) return token;
  if (token.size() <= 8) return QByteArrayLiteral("...");
  return token.left(4) + "...";
}

QByteArray Printable(const QByteArray& text) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '\\'; };
  if (std::all_of(text.begin(), text.end(), plain)) return text;
  QByteArray out;
  for (const char c : text) {
    if (plain(c)) {
      out += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      const unsigned char u = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

BaseConnection::BaseConnection(Base* base, const QByteArray& host, Context* sync_context, QObject* parent)
    : QObject(parent), sync_base(base), peer_host(host), context(sync_context), log("SyncBaseConnection") {
  if (sync_base) timings = sync_base->GetConnectionTimings();
  xml_reader.setNamespaceProcessing(false);
  ka_timer.setSingleShot(false);
  ka_wait_timer.setSingleShot(true);
  response_timer.setSingleShot(true);
  ka_timer.setInterval(timings.ka_interval);
  ka_wait_timer.setInterval(timings.ka_wait_timeout);
  response_timer.setInterval(timings.response_timeout);
  connect(&ka_timer, &QTimer::timeout, this, &BaseConnection::KaTimeoutCb);
  connect(&ka_wait_timer, &QTimer::timeout, this, &BaseConnection::KaWaitTimeoutCb);
  connect(&response_timer, &QTimer::timeout, this, &BaseConnection::ResponseTimeoutCb);
  ka_timer.start();
  ka_wait_timer.start();
}

BaseConnection::~BaseConnection() {
  // Once disconnected the binding is gone already, and the context may be gone too.
  if (!disconnected && context && context->sync_connection == this) context->sync_connection = nullptr;
}

void BaseConnection::SetTimings(const ConnectionTimings& value) {
  timings = value;
  ka_timer.setInterval(timings.ka_interval);
  ka_wait_timer.setInterval(timings.ka_wait_timeout);
  response_timer.setInterval(timings.response_timeout);
}

ConnectionState BaseConnection::GetState() const {
  if (disconnected) return ConnectionState(false, connect_time, QByteArray());
  return ConnectionState(true, connect_time, peer_host);
}

LogLine BaseConnection::PeerLine(LogLine line) const {
  line << Printable(peer_id);
  return line;
}

void BaseConnection::InitConnection() {
  if (disconnected) return;
  Send(QByteArray::fromRawData(kStreamOpening, sizeof(kStreamOpening) - 1));
  ka_timer.start();
  ka_wait_timer.start();
  if (sync_base && sync_base->IsClient()) {
    if (!sync_base->GetDeviceUid().isEmpty())
      DoAuth();
    else
      SetConnected("sync_server", context);
  }
}

void BaseConnection::DoAuth() {
  if (disconnected) return;
  Element request("auth_request");
  request.AddAttribute("device_uid", sync_base->GetDeviceUid());
  request.AddAttribute("token", sync_base->GetToken());
  if (!sync_base->GetDeviceClass().isEmpty())
    request.AddAttribute("device_class", sync_base->GetDeviceClass());
  SendElement(request);
  response_timer.start();
}

void BaseConnection::SendElement(const Element& element) {
  QByteArray bytes;
  element.DumpTo(bytes, false);
  Send(bytes);
  if (log.Enabled(LogLine::trace)) PeerLine(log.Trace()) << ": > : " << element.Dump(true);
}

void BaseConnection::KaTimeoutCb() {
  if (disconnected) return;
  Send(QByteArrayLiteral("<ka/>"));
  if (log.Enabled(LogLine::trace))
    PeerLine(log.Trace()) << ": >: "
                          << "<ka/>";
}

void BaseConnection::KaWaitTimeoutCb() {
  if (disconnected) return;
  PeerLine(log.Warning()) << ": KA wait timeout";
  Disconnect();
}

void BaseConnection::ResponseTimeoutCb() {
  if (disconnected) return;
  PeerLine(log.Warning()) << ": response timeout";
  Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Receiving

void BaseConnection::Recv(const QByteArray& bytes) {
  Recv(bytes.constData(), bytes.size());
}

void BaseConnection::Recv(const char* data, int size) {
  if (disconnected || size <= 0) return;
  ka_wait_timer.start();
  xml_reader.addData(CleanText(data, size));
  is_first_parse = false;
  const ParseResult result = Parse(size);
  if (disconnected) return;
  if (result == PARSE_XML_ERROR) {
    PeerLine(log.Error()) << ": XML error";
    Disconnect();
    return;
  }
  if (result == PARSE_LIMIT) {
    Disconnect();
    return;
  }
  if (unparsed_bytes + held_bytes > max_pending_bytes) {
    PeerLine(log.Warning()) << ": received message too large, dropping the connection";
    Disconnect();
    return;
  }
  // A long answer on a slow link is not timed out while it is still arriving.
  if (!pack_idx.isEmpty() && response_timer.isActive() && !open_stack.empty() &&
      open_stack.front()->GetName() == "sync_response" && open_stack.front()->GetAttribute("idx") == pack_idx)
    response_timer.start();
  if (!ProcessChunk() && !disconnected) Disconnect();
}

BaseConnection::ParseResult BaseConnection::Parse(int block_size) {
  bool boundary = false;
  for (;;) {
    const QXmlStreamReader::TokenType token = xml_reader.readNext();
    switch (token) {
      case QXmlStreamReader::StartElement:
        if (!startElement(xml_reader)) return PARSE_LIMIT;
        break;
      case QXmlStreamReader::EndElement:
        if (!endElement()) return PARSE_LIMIT;
        break;
      case QXmlStreamReader::Characters:
        if (!characters(xml_reader.text())) return PARSE_LIMIT;
        break;
      case QXmlStreamReader::Invalid:
        if (xml_reader.error() == QXmlStreamReader::PrematureEndOfDocumentError) {
          // All complete tokens are consumed; the rest waits for the next block. Only bytes after
          // the last point where the parser stood outside every message can still be buffered.
          if (boundary)
            unparsed_bytes = block_size;
          else
            unparsed_bytes += block_size;
          return PARSE_OK;
        }
        fatalError(xml_reader.errorString());
        return PARSE_XML_ERROR;
      case QXmlStreamReader::EndDocument:
        // The peer closed the stream root; anything after it is an error of the next parse.
        unparsed_bytes = 0;
        return PARSE_OK;
      default:
        break;
    }
    if (open_stack.empty()) boundary = true;
  }
}

bool BaseConnection::startElement(const QXmlStreamReader& reader) {
  if (disconnected) return true;
  const QByteArray name = Intern(reader.name());
  if (open_stack.empty() && (reader.qualifiedName() == QLatin1String("stream:stream") || name == "stream"))
    return true;
  if (static_cast<int>(open_stack.size()) >= kMaxDepth) {
    PeerLine(log.Warning()) << ": received message nested too deeply, dropping the connection";
    return false;
  }
  ElementAttributes attributes;
  qint64 cost = kElementCost + name.size();
  const QXmlStreamAttributes xml_attributes = reader.attributes();
  for (const QXmlStreamAttribute& attribute : xml_attributes) {
    const QByteArray attr_name = Intern(attribute.name());
    const QByteArray attr_value = Latin1(attribute.value());
    cost += kElementCost + attr_name.size() + attr_value.size();
    attributes.insert(attr_name, attr_value);
  }
  if (open_stack.empty()) {
    cur_elements.emplace_back(name, attributes);
    cur_element = &cur_elements.back();
  } else {
    cur_element = &open_stack.back()->AddChild(name, attributes);
  }
  open_stack.push_back(cur_element);
  held_bytes += cost;
  if (held_bytes > max_pending_bytes) {
    PeerLine(log.Warning()) << ": received message too large, dropping the connection";
    return false;
  }
  return true;
}

bool BaseConnection::endElement() {
  if (disconnected || open_stack.empty()) return true;
  open_stack.pop_back();
  cur_element = open_stack.empty() ? nullptr : open_stack.back();
  return true;
}

bool BaseConnection::characters(const QStringRef& text) {
  if (disconnected || !cur_element) return true;
  const QByteArray bytes = Latin1(text);
  cur_element->AppendText(bytes);
  held_bytes += bytes.size();
  if (held_bytes > max_pending_bytes) {
    PeerLine(log.Warning()) << ": received message too large, dropping the connection";
    return false;
  }
  return true;
}

void BaseConnection::fatalError(const QString& message) {
  PeerLine(log.Debug()) << ": XML stream error " << message << " at line " << xml_reader.lineNumber()
                        << " column " << xml_reader.columnNumber();
}

QByteArray BaseConnection::CleanText(const char* data, int size) {
  // The stream is declared UTF-8, but a peer may put other 8-bit text into it (its Latin-1 edge
  // conversion writes single bytes above 127). Such bytes, and characters that XML forbids
  // (control characters, U+FFFE, U+FFFF), become "?" instead of failing the whole stream; a
  // sequence cut by the end of a block waits for the next one.
  if (utf8.Pending().isEmpty()) {
    // Plain ASCII, by far the common case, goes over as it is.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    int i = 0;
    while (i < size && bytes[i] < 0x80 && !IsForbiddenControl(bytes[i])) ++i;
    if (i == size) return QByteArray::fromRawData(data, size);
  }
  const QString text = utf8.Decode(data, size);
  QString clean;
  clean.reserve(text.size());
  for (int i = 0; i < text.size(); ++i) {
    const QChar ch = text.at(i);
    if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      clean.append(ch);
      clean.append(text.at(++i));
      continue;
    }
    // An invalid byte arrives as U+0000, which XML forbids as well.
    clean.append(IsXmlChar(ch.unicode()) ? ch : QChar('?'));
  }
  return clean.toUtf8();
}

QByteArray BaseConnection::Intern(const QStringRef& text) {
  // Messages repeat a handful of short names ("r", "p", "n", "v", "idx"...): share their bytes
  // instead of making a new array for each.
  if (text.size() > 16) return Latin1(text);
  for (const auto& entry : names)
    if (entry.first == text) return entry.second;
  QByteArray bytes = Latin1(text);
  if (names.size() < 32) names.emplace_back(text.toString(), bytes);
  return bytes;
}

void BaseConnection::ResetParser() {
  cur_elements.clear();
  cur_element = nullptr;
  open_stack.clear();
  held_bytes = 0;
}

bool BaseConnection::ProcessChunk() {
  if (disconnected) return false;
  // While a request waits for its receiver, what came after it waits too.
  if (cur_element || pending_ticket != 0) return true;
  // Handlers may reach back into this connection (Sync(), Disconnect()); work on our own list.
  std::list<Element> elements;
  elements.swap(cur_elements);
  held_bytes = 0;
  for (const Element& element : elements) {
    if (disconnected) return false;
    if (log.Enabled(LogLine::trace)) PeerLine(log.Trace()) << ": < : " << element.Dump(true);
    const QByteArray& name = element.GetName();
    bool ok = true;
    if (name == "auth_request")
      ok = ProcessAuth(element);
    else if (name == "auth_response")
      ok = ProcessAuthResponse(element);
    else if (name == "sync_request")
      ok = ProcessRequest(element);
    else if (name == "sync_response")
      ok = ProcessResponse(element);
    if (!ok) return false;
    if (pending_ticket != 0) {
      // The rest goes back in front of whatever arrived meanwhile (nothing: we are still in it).
      auto next = std::find_if(elements.begin(), elements.end(),
                               [&element](const Element& candidate) { return &candidate == &element; });
      elements.erase(elements.begin(), std::next(next));
      for (const Element& rest : elements) held_bytes += rest.Dump().size();
      cur_elements.splice(cur_elements.begin(), elements);
      return !disconnected;
    }
  }
  if (disconnected) return false;
  Sync();
  return true;
}

void BaseConnection::FinishRequest(quint64 ticket, bool kept) {
  if (disconnected || ticket == 0 || ticket != pending_ticket) return;
  pending_ticket = 0;
  if (!kept) {
    PeerLine(log.Warning()) << ": received rows not kept, not acknowledged";
    Disconnect();
    return;
  }
  SendElement(pending_response);
  pending_response = Element();
  if (!disconnected && !ProcessChunk() && !disconnected) Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Authentication

bool BaseConnection::ProcessAuth(const Element& element) {
  if (!sync_base || sync_base->IsClient()) return false;
  const QByteArray device_uid = element.GetAttribute("device_uid");
  const QByteArray device_class = element.GetAttribute("device_class");
  const QByteArray token = element.GetAttribute("token");
  // One connection speaks for one device, once: a workstation never authenticates twice, and a
  // second request would let whoever holds a token of its own log in as somebody else.
  if (!peer_id.isEmpty()) {
    PeerLine(log.Warning()) << ": auth_request on an authenticated connection, device_uid="
                            << Printable(device_uid);
    return false;
  }
  if (device_uid.isEmpty()) {
    PeerLine(log.Warning()) << "no auth device_id received";
    return false;
  }
  if (!auth_uid.isEmpty() && device_uid != auth_uid) {
    PeerLine(log.Warning()) << "auth_request for another device on one connection, device_uid="
                            << Printable(device_uid) << " after " << Printable(auth_uid);
    return false;
  }
  auth_uid = device_uid;
  // The token handed out on this connection counts only for the device it was issued to.
  const bool approved = !token.isEmpty() && token == approved_token && device_uid == approved_uid;
  const AuthResult result = sync_base->Auth(device_uid, device_class, token, approved);
  if (disconnected) return false;
  Element response("auth_response");
  switch (result.verdict) {
    case AUTH_OK:
      log.Debug() << "authorized peer by auth/class, auth=" << Printable(device_uid)
                  << ", token=" << Printable(MaskToken(token));
      approved_token = token;
      approved_uid = device_uid;
      response.AddAttribute("token", token);
      // The answer goes out before anything the new binding may send.
      SendElement(response);
      SetConnected(result.peer_id, result.context);
      return !disconnected;
    case AUTH_APPROVE_TOKEN:
      if (result.token.isEmpty()) {
        log.Warning() << "no token in approve";
        return false;
      }
      approved_token = result.token;
      approved_uid = device_uid;
      response.AddAttribute("token", result.token);
      SendElement(response);
      return true;
    default:
      log.Warning() << "failed to auth peer by device_uid/token, device_uid=" << Printable(device_uid)
                    << ", token=" << Printable(MaskToken(token));
      return false;
  }
}

bool BaseConnection::ProcessAuthResponse(const Element& element) {
  if (!sync_base || !sync_base->IsClient()) return false;
  // Once authenticated, a repeated answer changes nothing; in particular it does not stand in
  // for the answer to an outstanding request.
  if (!peer_id.isEmpty()) return true;
  response_timer.stop();
  const QByteArray token = element.GetAttribute("token");
  if (token.isEmpty()) {
    log.Warning() << "no device_id/token received in auth_response";
    return false;
  }
  if (token == sync_base->GetToken()) {
    SetConnected("sync_server", context);
  } else {
    sync_base->SetToken(token);
    DoAuth();
  }
  return !disconnected;
}

void BaseConnection::SetConnected(const Id& connected_peer_id, Context* connected_context) {
  if (disconnected) return;
  peer_id = connected_peer_id;
  context = connected_context;
  if (sync_base) sync_base->AuthorizeConnection(this);
  if (disconnected) return;
  connect_time = time(nullptr);
  if (sync_base) sync_base->OnConnectionStateChanged(peer_id, ConnectionState(true, connect_time, peer_host));
  if (disconnected) return;
  if (!context) {
    PeerLine(log.Warning()) << "Invalid context";
    return;
  }
  if (context->sync_connection && context->sync_connection != this) PeerLine(log.Error()) << "context busy!!";
  context->sync_connection = this;
  PeerLine(log.Debug()) << ": connection established";
  context->OnConnected();
  Sync();
}

void BaseConnection::SetDisconnected() {
  if (disconnected) return;
  disconnected = true;
  PeerLine(log.Debug()) << ": set disconnected";
  if (context && context->sync_connection == this) context->sync_connection = nullptr;
  ka_timer.stop();
  ka_wait_timer.stop();
  response_timer.stop();
  ResetParser();
  if (sync_base) {
    sync_base->OnConnectionStateChanged(peer_id, ConnectionState(false, connect_time, QByteArray()));
    sync_base->OnDisconnect();
  }
}

bool BaseConnection::IsAuthenticatedPeer() const {
  return !sync_base || sync_base->IsClient() || !peer_id.isEmpty();
}

// ---------------------------------------------------------------------------------------------
// Sending

Object* BaseConnection::GetUnsynced() const {
  if (!context) return nullptr;
  return context->GetUnsynced();
}

void BaseConnection::Sync() {
  if (disconnected || !context) return;
  // Only once bound: a connection still authenticating leaves the context to the one in charge.
  if (context->sync_connection != this) return;
  if (IsRequestOutstanding()) return;
  // Objects that turn out to have nothing to send are put in step; move on to the next one.
  for (int guard = context->object_map.size() + 1; guard > 0; --guard) {
    Object* object = GetUnsynced();
    if (!object) return;
    Element request("sync_request");
    request.AddAttribute("uid", object->uid);
    request.AddAttribute("type", object->WireType());
    std::unique_ptr<Object::Sent> sent;
    if (!object->BuildRequest(request, sent)) {
      if (!object->IsSynced()) return;
      continue;
    }
    pack_uid = object->uid;
    pack_sent = std::move(sent);
    SendRequest(request);
    return;
  }
}

void BaseConnection::SendRequest(Element& request) {
  pack_idx = MakePackIdx();
  request.AddAttribute("idx", pack_idx);
  SendElement(request);
  if (!disconnected) response_timer.start();
}

// ---------------------------------------------------------------------------------------------
// Requests from the peer

Element BaseConnection::MakeResponse(const Element& request) const {
  Element response("sync_response");
  response.AddAttribute("uid", request.GetAttribute("uid"));
  response.AddAttribute("idx", request.GetAttribute("idx"));
  response.AddAttribute("type", request.GetAttribute("type"));
  return response;
}

bool BaseConnection::ProcessRequest(const Element& element) {
  // A server exchanges data only with a peer that has authenticated, whatever context the
  // connection was given when it was accepted.
  if (!context || !IsAuthenticatedPeer()) return false;
  // A kind unknown here gets no answer.
  const Object::RequestServer serve = Object::ServerFor(element.GetAttribute("type"));
  if (!serve) return !disconnected;
  Element response = MakeResponse(element);
  quint64 ticket = 0;
  if (!serve(*context, element, response, AsPeer(), ticket) || disconnected) return false;
  if (ticket != 0) {
    // The receiver keeps the request later: the answer waits for FinishRequest.
    pending_ticket = ticket;
    pending_response = response;
    return true;
  }
  SendElement(response);
  return !disconnected;
}

// ---------------------------------------------------------------------------------------------
// Responses from the peer

bool BaseConnection::ProcessResponse(const Element& element) {
  if (!context || !IsAuthenticatedPeer()) return false;
  response_timer.stop();
  const QByteArray uid = element.GetAttribute("uid");
  Object* object = context->GetObject(uid);
  if (!object) return false;
  const QByteArray idx = element.GetAttribute("idx");
  if (pack_idx.isEmpty() || idx != pack_idx) {
    PeerLine(log.Warning()) << ": Pack idx mismatched: " << idx << " != " << pack_idx;
    return false;
  }
  if (uid != pack_uid) {
    PeerLine(log.Warning()) << ": response for another object: " << uid << " != " << pack_uid;
    return false;
  }
  const QByteArray type = element.GetAttribute("type");
  bool ok = true;
  if (type == object->WireType())
    ok = object->HandleResponse(element, pack_sent.get(), AsPeer());
  else if (Object::IsWireType(type))
    ok = false;  // an answer of another kind
  if (!ok || disconnected) return false;
  pack_idx.clear();
  pack_uid.clear();
  pack_sent.reset();
  return true;
}

}  // namespace Sync
