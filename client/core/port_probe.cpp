#include "client/core/port_probe.hpp"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <qcoro/qcoroabstractsocket.h>

namespace talvane::core {

QCoro::Task<bool> LoopbackPortAccepts(int port, std::chrono::milliseconds bound) {
  if (port <= 0 || port > 65535) co_return false;
  QTcpSocket socket;
  const bool ok = co_await qCoro(socket).connectToHost(QHostAddress(QHostAddress::LocalHost),
                                                        static_cast<quint16>(port), QIODevice::ReadWrite, bound);
  socket.abort();
  co_return ok;
}

}  // namespace talvane::core
