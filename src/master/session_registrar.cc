/*
 * Carries out blocking request and reply exchanges on a server's socket and builds from them the
 * steps that tie a connection to a session. The server exchanges go through sendAndReceiveSync,
 * apart from the TLS marker packets, the I/O limits, the close of a failed Kerberos session and
 * the producers' packets. For registering, reclaiming and joining, an outer method logs and runs
 * any hooks while an inner one talks to the server. Inside TLS the order is fixed: start packet in
 * plain text, request, reply, I/O limits if due, end packet. The SessionInfo that registration
 * returns is what the other two present later.
 */
#include "master/session_registrar.h"

#include <optional>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "master/connection_record.h"
#include "master/session_hooks.h"
#include "net/apr_socket.h"
#include "net/encrypted_socket.h"
#include "net/gss_client.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"
#include "protocol/master_messages_session.h"
#include "protocol/master_request.h"
#include "protocol/master_version_thresholds.h"
#include "protocol/packet_header.h"

namespace {

// The I/O limits that a master sends inside TLS after a granted registration.
constexpr std::uint32_t kIoLimitsConfigType = 1528;

// "text (status text)", or the status text alone for an empty text.
std::string describeError(VyrStatus status, const std::string& text) {
  if (text.empty()) {
    return statusText(status);
  }
  return text + " (" + statusText(status) + ")";
}

}  // namespace

std::string describeVyrError(const VyrError& error) {
  return describeError(error.status(), error.message());
}

SessionRegistrar::SessionRegistrar(const Configuration& configuration, SessionHooks& hooks)
    : config_(configuration), hooks_(hooks) {}

NetworkPacket SessionRegistrar::sendAndReceiveSync(Socket& socket, NetworkPacket request,
                                                   std::uint32_t expectedType,
                                                   std::int64_t timeoutUs) {
  // Counted before anything is sent, so a request that fails counts too.
  ++RequestContext::current().masterRequests;
  // Taken now for the error texts, since the request is moved into the writer below.
  const std::uint32_t type = deserializePacketHeader(request.bytes()).type;
  // One deadline covers the sending and every reply read. With 5 s allowed, a send of 1 s and an
  // unrelated packet that arrives 2 s later leave 2 s for the awaited reply.
  const Timeout deadline(std::chrono::microseconds{timeoutUs});
  try {
    PacketWriter writer(socket);
    writer.sendPacket(std::move(request), deadline.remainingUs());
    while (true) {
      PacketReader reader(socket, false);
      NetworkPacket reply = reader.receivePacket(deadline.remainingUs());
      const std::uint32_t replyType = deserializePacketHeader(reply.bytes()).type;
      // The awaited type is tested first, so it goes to the caller even if a handler is registered
      // for it.
      if (replyType == expectedType) {
        return reply;
      }
      // The master can answer with a general error packet in place of the awaited reply; its
      // status and text go into the exception.
      if (replyType == matoan::error::kType) {
        const ErrorPacket error = deserializeErrorPacket(reply.bytes());
        throw MasterConnectionException("master signaled an error while processing request type " +
                                        std::to_string(type) + ": " +
                                        describeError(error.status, error.text));
      }
      // A packet that a handler took does not end the exchange: the loop reads the next one.
      // Without a handler the conversation is out of step and the exchange fails.
      if (!hooks_.processSpecialPacket(reply, "")) {
        throw MasterConnectionException("unexpected response type " + std::to_string(replyType) +
                                        " while waiting for " + std::to_string(expectedType));
      }
    }
  } catch (const Exception&) {
    // The exceptions thrown inside the loop pass through here as well, so the caller sees one type
    // that names the request and nests the cause.
    throw MasterConnectionException(
        "failed to handle message (type " + std::to_string(type) + ") synchronously",
        std::current_exception());
  }
}

VyrVersion SessionRegistrar::getServerInfo(Socket& socket) {
  // The request carries no data of this client, so the version can be asked before any
  // registration; the serializers below then choose their form by it.
  const NetworkPacket reply = sendAndReceiveSync(socket, cltoma::info::serialize(),
                                                 matocl::info::kType, config_.masterConnectTimeout);
  return deserializeInfoReply(reply.bytes());
}

HaClusterTopology SessionRegistrar::fetchTopology(Socket& socket) {
  const NetworkPacket reply =
      sendAndReceiveSync(socket, serializeTopologyRequestPacket(), matoan::haClusterTopology::kType,
                         config_.masterConnectTimeout);
  return deserializeHaClusterTopologyReply(reply.bytes());
}

// The name given to the TLS client for the server. A master outside a cluster is known by the host
// from the configuration, and any other server by its IP address alone, since the port is set to 0
// before formatting.
std::string SessionRegistrar::tlsServerName(const ConnectionRecord& record) const {
  if (record.uuid == kNonHaMasterUuid) {
    return config_.host;
  }
  return formatAddress(NetworkAddress{record.address.ip, 0});
}

SessionInfo SessionRegistrar::registerNewSession(AprSocket& socket,
                                                 const ConnectionRecord& record) {
  const std::string description = record.describe(false);
  const VyrVersion version = record.serverVersion;
  // Names the step under way for the log lines in the handlers below, so it must be set before
  // that step starts.
  std::string stage;
  try {
    {
      // The lock ends with this block. Held across the registration, it would keep the dispatcher
      // waiting for as long as the master takes to reply.
      MutexLock lock(hooks_.routinesMutex());
      stage = "executing pre-register routines";
      hooks_.runRegistrationRoutines(RegistrationStage::kPreRegister, socket, version);
    }
    stage = "registering session";
    SessionInfo session = requestNewSession(socket, version, tlsServerName(record));
    // Taken again for the post-register routines and kept until the function returns.
    MutexLock lock(hooks_.routinesMutex());
    stage = "executing post-register routines";
    hooks_.runRegistrationRoutines(RegistrationStage::kPostRegister, socket, version);
    getLogger().log(kInfo) << "Successfully registered new session (#" << session.sessionId << ") "
                           << "with " << description;
    return session;
  } catch (const VyrError& error) {
    getLogger().log(kWarning) << "Error registering to " << description << " while " << stage
                              << ": " << describeVyrError(error);
    throw;
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Exception registering to " << description << " while " << stage
                              << ": " << e.what();
    throw;
  }
}

std::unique_ptr<EncryptedSocket> SessionRegistrar::startAuthenticationTls(
    Socket& socket, const std::string& serverName) {
  // Null tells the callers to stay on the plain socket; they pick their channel by it.
  if (!config_.tls) {
    return nullptr;
  }
  // This packet must leave before the TLS client is made, because it tells the server that the
  // next bytes belong to TLS.
  PacketWriter(socket).sendPacket(makeTlsStartPacket(), config_.requestTimeout);
  // A configured CA directory wins over a CA file when both are set.
  const bool useDirectory = !config_.tlsCaDir.empty();
  return std::make_unique<EncryptedSocket>(socket,
                                           useDirectory ? config_.tlsCaDir : config_.tlsCaFile,
                                           useDirectory, config_.masterConnectTimeout, serverName);
}

void SessionRegistrar::stopAuthenticationTls(std::unique_ptr<EncryptedSocket> tls) {
  // Accepting null lets the callers end the exchange the same way with and without TLS.
  if (tls == nullptr) {
    return;
  }
  // Written through the TLS channel, so it is the last packet inside it; later traffic uses the
  // underlying socket again.
  PacketWriter(*tls).sendPacket(makeTlsEndPacket(), config_.requestTimeout);
  // A closing alert would reach the server after it has gone back to plain packets and would be
  // read as one of them.
  tls->skipCloseNotify();
}

void SessionRegistrar::receiveIoLimits(EncryptedSocket& tls) {
  PacketReader reader(tls, false);
  // Exactly one packet is read, and it must be the limits: the master sends them straight after
  // its grant, so any other type means the two sides disagree.
  const NetworkPacket packet = reader.receivePacket(config_.requestTimeout);
  const std::uint32_t type = deserializePacketHeader(packet.bytes()).type;
  if (type != kIoLimitsConfigType) {
    throw MasterConnectionException("received unexpected packet " + std::to_string(type));
  }
  const bool iolimits = hooks_.processSpecialPacket(packet, "");
  // False means that no handler is registered for the limits. One must therefore be registered
  // before a session is requested or reclaimed with TLS on.
  if (!iolimits) [[unlikely]] {
    failAssertion(__FILE__, __LINE__, "processSpecialPacket(iolimits)");
  }
}

SessionInfo SessionRegistrar::requestNewSession(Socket& socket, VyrVersion version,
                                                const std::string& serverName) {
  try {
    // Kerberos replaces the whole password exchange below, its TLS channel included.
    if (config_.kerberos) {
      return requestNewGssapiSession(socket, version);
    }
    std::unique_ptr<EncryptedSocket> tls = startAuthenticationTls(socket, serverName);
    // From here to the end packet the exchange must use this channel; bytes written directly to
    // the socket would break the TLS stream.
    Socket& channel = tls != nullptr ? static_cast<Socket&>(*tls) : socket;
    const std::uint64_t configuredFlags = config_.registrationFlags.load();
    // Stays 0 unless the chosen request form carries flags, so the session records what was really
    // sent. With configured flags of 5, a master below kMasterWithRegisterClientV5 gives a session
    // with 0, and a newer one gives 5.
    std::uint64_t flags = 0;
    NetworkPacket request = [&] {
      // Newer forms are tried from the oldest threshold upwards: the legacy form has no flags, the
      // next adds them, and the last adds the local hostname too.
      if (version < kMasterWithRegisterClientV5) {
        return serializeRegisterClientPacketLegacy(config_.user, config_.password,
                                                   config_.mountPoint, config_.subfolder);
      }
      flags = configuredFlags;
      if (version < kMasterWithRegisterClientV8) {
        return serializeRegisterClientPacketV5(config_.user, config_.password, config_.mountPoint,
                                               config_.subfolder, flags);
      }
      return serializeRegisterClientPacketV8(config_.user, config_.password, config_.mountPoint,
                                             config_.subfolder, flags, config_.localHostname);
    }();
    const NetworkPacket reply = sendAndReceiveSync(
        channel, std::move(request), matocl::registerClient::kType, config_.masterConnectTimeout);
    RegisterClientGrant grant;
    // The reply's packet version tells its layout: 1 and 2 are grants, and anything else is read
    // as a refusal with a status and a message.
    switch (getPacketVersion(reply)) {
      case 1:
        grant = deserializeRegisterClientReply(reply.bytes());
        break;
      case 2:
        grant = deserializeRegisterClientReplyV2(reply.bytes());
        break;
      default: {
        RegisterClientStatus refusal = deserializeRegisterClientStatusReply(reply.bytes());
        throw VyrError(refusal.status, std::move(refusal.message));
      }
    }
    if (tls != nullptr) {
      // Read before TLS is ended, because the master sends the limits inside the channel.
      receiveIoLimits(*tls);
    }
    stopAuthenticationTls(std::move(tls));
    return SessionInfo{grant.sessionId, std::move(grant.sessionToken), version, flags};
  } catch (const Exception&) {
    throw MasterConnectionException("cannot register a new metadata session",
                                    std::current_exception());
  }
}

SessionInfo SessionRegistrar::requestNewGssapiSession(Socket& socket, VyrVersion version) {
  // The client must live through the whole exchange: it makes the first token and later checks the
  // master's answer against the same context.
  std::unique_ptr<GssClient> gss = WindowsGssClient::create(config_.masterNetbiosName);
  const std::vector<std::uint8_t> token = gss->initialToken();
  // As with passwords, 0 is kept when the legacy form without flags is used.
  std::uint64_t flags = 0;
  NetworkPacket request = [&] {
    if (version < kMasterWithRegisterClientV5) {
      return serializeGssRegisterClientPacketLegacy(config_.mountPoint, config_.subfolder, token);
    }
    flags = config_.registrationFlags.load();
    if (version < kMasterWithRegisterClientV8) {
      return serializeGssRegisterClientPacketMid(config_.mountPoint, config_.subfolder, flags,
                                                 token);
    }
    return serializeGssRegisterClientPacketV9(config_.mountPoint, config_.subfolder, flags,
                                              config_.localHostname, token);
  }();
  const NetworkPacket reply = sendAndReceiveSync(
      socket, std::move(request), matocl::registerClient::kType, config_.masterConnectTimeout);
  // Version 0 is a refusal; other versions are parsed as a grant that carries the master's token.
  if (getPacketVersion(reply) == 0) {
    RegisterClientStatus refusal = deserializeRegisterClientStatusReply(reply.bytes());
    throw VyrError(refusal.status, std::move(refusal.message));
  }
  RegisterClientGrant grant = deserializeGssRegisterClientReply(reply.bytes());
  try {
    // Authentication is mutual: the grant counts only once the master's token has been accepted
    // here.
    gss->continueWith(grant.masterToken);
  } catch (const GssClientException&) {
    // The master proved nothing: the half-made session goes back.
    PacketWriter(socket).sendPacket(cltoma::registerClient::serializeCloseSession(grant.sessionId),
                                    config_.requestTimeout);
    // The caller gets a status failure in place of the GSS exception, after the session has been
    // given back.
    throw VyrError(VyrStatus::kExternalAuthenticationError);
  }
  getLogger().log(kInfo) << "Registered new GSSAPI session(#" << grant.sessionId << ")";
  return SessionInfo{grant.sessionId, std::move(grant.sessionToken), version, flags};
}

// Proves the right to an existing session by its id, the configured user and the token, in one
// form for all master versions. Success brings no new data, so the caller's SessionInfo stays as
// it is.
void SessionRegistrar::requestSessionReclaim(Socket& socket, const SessionInfo& session,
                                             const std::string& serverName) {
  try {
    std::unique_ptr<EncryptedSocket> tls = startAuthenticationTls(socket, serverName);
    Socket& channel = tls != nullptr ? static_cast<Socket&>(*tls) : socket;
    const NetworkPacket reply = sendAndReceiveSync(
        channel,
        serializeReclaimSessionPacket(session.sessionId, config_.user, session.sessionToken),
        matocl::registerClient::kType, config_.masterConnectTimeout);
    RegisterClientStatus result = deserializeRegisterClientStatusReply(reply.bytes());
    // The reply has the same form for success and refusal, so the status alone decides.
    if (result.status != VyrStatus::kOk) {
      throw VyrError(result.status, std::move(result.message));
    }
    if (tls != nullptr) {
      // A reclaimed session gets the limits again, just as a new one does, and they must be taken
      // out of the channel before it is ended.
      receiveIoLimits(*tls);
    }
    stopAuthenticationTls(std::move(tls));
  } catch (const Exception&) {
    throw MasterConnectionException("cannot reconnect to master server", std::current_exception());
  }
}

void SessionRegistrar::reclaimSession(AprSocket& socket, const SessionInfo& session,
                                      const ConnectionRecord& record) {
  const std::string description = record.describe(false);
  const VyrVersion version = record.serverVersion;
  try {
    requestSessionReclaim(socket, session, tlsServerName(record));
    // Held from the routines through the producers' packets, so neither list can change between
    // the two and the dispatcher cannot use a producer meanwhile.
    MutexLock lock(hooks_.routinesMutex());
    try {
      hooks_.runRegistrationRoutines(RegistrationStage::kPostReclaim, socket, version);
    } catch (...) {
      // Catches even what is not derived from Exception, so that the failure reaches the logging
      // handler below with its cause nested.
      throw Exception("Exception while running post-reconnect routines", std::current_exception());
    }
    PacketWriter writer(socket);
    for (PeriodicPacketProducer& producer : hooks_.periodicProducers()) {
      // The peer here is the master, so producers meant just for shadows are passed over; the
      // other three targets include it. Those that need a newer master are skipped too.
      if (producer.target == ProducerTarget::kShadows || version < producer.minimumVersion) {
        continue;
      }
      if (std::optional<NetworkPacket> packet = producer.producer(version)) {
        // Restarted even for a nop packet, which counts as given although it is not sent. A
        // producer that gave nothing keeps its timer and stays due as before.
        producer.restartTimer();
        if (deserializePacketHeader(packet->bytes()).type != kNopPacketType) {
          // The limit is in microseconds: each packet has one second to leave.
          writer.sendPacket(std::move(*packet), 1'000'000);
        }
      }
    }
    getLogger().log(kInfo) << "Successfully reclaimed old session (#" << session.sessionId << ") "
                           << "with " << description;
  } catch (const VyrError& error) {
    getLogger().log(kWarning) << "Error reclaiming session with " << description << ": "
                              << statusText(error.status()) << ": " << error.message();
    throw;
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Exception reclaiming session with " << description << ": "
                              << e.what();
    throw;
  }
}

void SessionRegistrar::requestShadowRegistration(Socket& socket, const SessionInfo& session,
                                                 const std::string& serverName) {
  try {
    // Checked before TLS starts, so a session without a token fails with nothing written to the
    // socket.
    if (session.sessionToken.empty()) {
      throw Exception("cannot register to shadow without a session token");
    }
    std::unique_ptr<EncryptedSocket> tls = startAuthenticationTls(socket, serverName);
    Socket& channel = tls != nullptr ? static_cast<Socket&>(*tls) : socket;
    const NetworkPacket reply = sendAndReceiveSync(
        channel,
        serializeRegisterToShadowPacket(session.sessionId, config_.user, session.sessionToken),
        matocl::registerClientToShadow::kType, config_.masterConnectTimeout);
    // A shadow answers with a bare status, so a refusal has no text to pass on.
    const VyrStatus status = deserializeRegisterToShadowReply(reply.bytes());
    if (status != VyrStatus::kOk) {
      throw VyrError(status);
    }
    // No I/O limits are awaited from a shadow: the end packet follows the reply directly.
    stopAuthenticationTls(std::move(tls));
  } catch (const Exception&) {
    throw MasterConnectionException("cannot register with shadow metadata server",
                                    std::current_exception());
  }
}

void SessionRegistrar::registerToShadow(AprSocket& socket, const SessionInfo& session,
                                        const ConnectionRecord& record) {
  const std::string description = record.describe(true);
  try {
    // Joining a shadow runs no registration routines, so the hooks' routines lock is not needed
    // here.
    requestShadowRegistration(socket, session, tlsServerName(record));
    getLogger().log(kInfo) << "Successfully registered with " << description;
  } catch (const VyrError& error) {
    getLogger().log(kWarning) << "Error registering with " << description << ": "
                              << statusText(error.status());
    throw;
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Exception registering with " << description << ": " << e.what();
    throw;
  }
}
