#include "net/vyr_async_connection.h"

#include <chrono>
#include <utility>

#include "core/exceptions.h"

VyrAsyncConnection::VyrAsyncConnection(AprSocket socket)
    : socket_(std::move(socket)), reader_(socket_, /*greedy=*/true), writer_(socket_) {}

void VyrAsyncConnection::sendPacket(NetworkPacket packet) { writer_.enqueue(std::move(packet)); }

bool VyrAsyncConnection::sendPacketNow(NetworkPacket packet) {
  return writer_.sendOrEnqueue(std::move(packet));
}

void VyrAsyncConnection::sendWritable(std::shared_ptr<Writable> writable) {
  writer_.enqueue(std::move(writable));
}

void VyrAsyncConnection::sendPacketSynchronously(NetworkPacket packet, std::int64_t timeoutUs) {
  writer_.enqueue(std::move(packet));
  const Timeout timeout{std::chrono::microseconds(timeoutUs)};
  while (writer_.hasPendingData()) {
    std::int64_t remainingUs = timeout.remainingUs();
    if (remainingUs == 0) {
      throw TimeoutException("timeout when synchronously sending packet");
    }
    if (socket_.pollForWrite(remainingUs)) {
      writer_.write();
    }
  }
}

void VyrAsyncConnection::receiveData() {
  reader_.readFromSocket();
  lastRead_.start();
}

void VyrAsyncConnection::onWritable() {
  writer_.write();
  lastWrite_.start();
}
