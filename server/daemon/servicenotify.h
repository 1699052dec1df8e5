#ifndef SERVER_DAEMON_SERVICENOTIFY_H
#define SERVER_DAEMON_SERVICENOTIFY_H

// What the daemon tells a service manager that started it with
// Type=notify (systemd, through libsystemd's sd_notify): "READY=1" once it
// serves, its port bound and its registry loaded (a replica: once it has
// a tree to serve); "RELOADING=1" when SIGHUP restarts it in the same
// process, whose new program says "READY=1" again once it serves;
// "STOPPING=1" on a clean stop. The manager's socket is named by
// NOTIFY_SOCKET, which stays in the environment for the restarts: without
// it each call does nothing.
//
// Failures are ignored: a manager that cannot be told is no reason to
// stop serving.
void ServiceNotify(const char* state);

#endif
