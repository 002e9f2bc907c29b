#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

// The descriptor that holds the lock; never closed while the process lives.
int& lock_holder() {
  static int fd = -1;
  return fd;
}

std::unique_ptr<QLocalServer>& server_holder() {
  static std::unique_ptr<QLocalServer> server;
  return server;
}

std::atomic<bool>& show_requested() {
  static std::atomic<bool> requested{false};
  return requested;
}

void ask_running_instance_to_show() {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(show_window_server_name()));
  if (!socket.waitForConnected(1000)) return;
  socket.write("show\n");
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
}

}  // namespace

fs::path single_instance_lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path folder = runtime && *runtime
                        ? fs::path(runtime)
                        : fs::temp_directory_path() / ("quorvantis-" + std::to_string(::getuid()));
  return folder / "Quorvantis_SingleInstance_v1.lock";
}

// A socket path beside the lock, so the name is as private as the user's runtime folder.
std::string show_window_server_name() {
  return (single_instance_lock_path().parent_path() / "Quorvantis_ShowWindow_v1.sock").string();
}

bool acquire_single_instance() {
  if (lock_holder() >= 0 && server_holder()) return true;
  const fs::path path = single_instance_lock_path();
  std::error_code error;
  if (fs::create_directories(path.parent_path(), error)) ::chmod(path.parent_path().c_str(), 0700);

  // The kernel drops a flock with its holder, so a crashed instance never leaves
  // a stale lock behind and no process name has to be guessed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    if (held_elsewhere) ask_running_instance_to_show();
    return false;
  }

  const QString name = QString::fromStdString(show_window_server_name());
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(name);  // a socket left by a crashed holder of the lock
  if (!server->listen(name)) {
    ::close(fd);
    return false;
  }
  QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [raw = server.get()] {
    while (QLocalSocket* socket = raw->nextPendingConnection()) {
      show_requested() = true;
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  lock_holder() = fd;
  server_holder() = std::move(server);
  return true;
}

bool take_show_request() { return show_requested().exchange(false); }

}  // namespace qv::shell
