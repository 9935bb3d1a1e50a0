// The exception classes of the system. Each names the origin of a failure and
// offers the constructors of `Exception`; none adds a field. The component
// that raises a class specifies its texts.

#pragma once

#include "core/exception.h"

#define VYR_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {              \
   public:                                \
    using Base::Base;                     \
  }

// Configuration and the command line.
VYR_DECLARE_EXCEPTION(ConfigurationException, Exception);
VYR_DECLARE_EXCEPTION(OptionsHandlerException, Exception);
VYR_DECLARE_EXCEPTION(ParseException, Exception);

// Operating system, sockets and waiting. Besides the constructors of
// `Exception`, both take an APR status code (an `apr_status_t`): the text is
// then message + " (" + APR's error text + ") (IO error)", status 22.
class OsException : public Exception {
 public:
  using Exception::Exception;
  OsException(const std::string& message, int aprStatus);
};

class SocketException : public OsException {
 public:
  using OsException::OsException;
};

VYR_DECLARE_EXCEPTION(TimeoutException, Exception);
VYR_DECLARE_EXCEPTION(NotImplementedException, Exception);

// A bounded work queue shut down while in use.
class QueueShuttingDownException : public Exception {
 public:
  QueueShuttingDownException() : Exception("Queue is shutting down") {}
};

// Decoding of received bytes.
VYR_DECLARE_EXCEPTION(IncorrectDeserializationException, Exception);
VYR_DECLARE_EXCEPTION(EnumClassOutOfRangeException, IncorrectDeserializationException);
VYR_DECLARE_EXCEPTION(QuotaOwnerTypeOutOfRangeException, EnumClassOutOfRangeException);
VYR_DECLARE_EXCEPTION(ConfirmationModeOutOfRangeException, EnumClassOutOfRangeException);
VYR_DECLARE_EXCEPTION(SpecialIdRoleOutOfRangeException, EnumClassOutOfRangeException);
VYR_DECLARE_EXCEPTION(SugidClearModeOutOfRangeException, EnumClassOutOfRangeException);
VYR_DECLARE_EXCEPTION(PermissionTypeOutOfRangeException, EnumClassOutOfRangeException);
VYR_DECLARE_EXCEPTION(HaNodeRoleOutOfRangeException, EnumClassOutOfRangeException);
VYR_DECLARE_EXCEPTION(ObjectStorageProviderOutOfRangeException, EnumClassOutOfRangeException);

// Transport. (MultiplexableException, which also names the failing
// connection, lives with the multiplexer.)
VYR_DECLARE_EXCEPTION(PacketReaderException, Exception);
VYR_DECLARE_EXCEPTION(MultiplexerException, Exception);
VYR_DECLARE_EXCEPTION(TlsException, Exception);
VYR_DECLARE_EXCEPTION(GssClientException, Exception);

// Master session.
VYR_DECLARE_EXCEPTION(MasterClientException, Exception);
VYR_DECLARE_EXCEPTION(MasterConnectionException, Exception);
VYR_DECLARE_EXCEPTION(RetryWithBackoffException, Exception);
VYR_DECLARE_EXCEPTION(AllRetriesFailedException, Exception);
VYR_DECLARE_EXCEPTION(MasterConnectionTemporaryIssue, MasterConnectionException);

// File services.
VYR_DECLARE_EXCEPTION(DataServiceException, Exception);
VYR_DECLARE_EXCEPTION(TransientMapException, Exception);

// Chunk I/O.
VYR_DECLARE_EXCEPTION(StripeReaderException, Exception);
VYR_DECLARE_EXCEPTION(BlockWriterException, Exception);
VYR_DECLARE_EXCEPTION(ConnectionException, Exception);
VYR_DECLARE_EXCEPTION(ChunkserversUnresponsiveException, StripeReaderException);

// File data caching.
VYR_DECLARE_EXCEPTION(WriteCacheException, Exception);

// The volume kit failing during set-up.
VYR_DECLARE_EXCEPTION(CbfsException, Exception);

#undef VYR_DECLARE_EXCEPTION
