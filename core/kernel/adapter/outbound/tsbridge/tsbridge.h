/* The calls between the kernel and the Go bridge, in one place. The bridge's
 * preamble includes this file, so the C compiler checks each exported Go
 * function against the prototype here; the header cgo writes repeats both,
 * so the kernel's build checks its side against the same text. Parameters
 * carry no const: cgo writes the Go side's prototypes without it.
 *
 * Strings are NUL-terminated. Every call that may wait starts an operation
 * and returns its id at once (TsCancel takes it); its reports reach the
 * done hook, the last one with final set. */
#ifndef TALVANE_TSBRIDGE_H
#define TALVANE_TSBRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One report of an operation. Absent texts are NULL; every pointer is valid
 * only during the done hook. fd is a descriptor the receiver owns, or -1. */
typedef struct ts_report {
  int final;
  const char* err;
  const char* data; /* status: the library's status record (JSON); DNS: the answer */
  size_t len;
  int fd;             /* dial: a Unix stream socket; listen: a Unix datagram socket */
  const char* local;  /* dial, listen: the node's end, "ip:port" */
  const char* remote; /* dial: the peer's end, "ip:port" */
  const char* state;  /* watch: the backend's state by name, as "Running" */
  const char* browse; /* watch: the login address the library offers */
} ts_report;

typedef void (*ts_done_fn)(uint64_t arg, ts_report* r);
/* A log line of the node's: debug is 0 for the user's messages. */
typedef void (*ts_log_fn)(uint64_t sink, int debug, char* msg, size_t len);
/* The node's own stream to address over the host network, through the
 * outbound's dialer: a connected stream descriptor, or -1 with *err set to
 * a malloc'd text. */
typedef int (*ts_dial_fn)(uint64_t sink, char* network, char* address, char** err);
/* The node's own datagram socket through the outbound's dialer, with no
 * remote address: a UDP socket, or a Unix datagram socket whose datagrams
 * each start with their peer (the family, 4 or 6, sixteen address bytes and
 * the port, big-endian), or -1 with *err set to a malloc'd text. */
typedef int (*ts_listen_fn)(uint64_t sink, char* network, char* address, char** err);
/* The library's own name lookups through the kernel's resolver of proxy
 * servers: a malloc'd list of addresses separated by blanks, or NULL with
 * *err set to a malloc'd text. */
typedef char* (*ts_lookup_fn)(uint64_t sink, char* host, char** err);

/* The kernel's side of the bridge; a hook left NULL is not used. */
typedef struct ts_hooks {
  ts_done_fn done;
  ts_log_fn log;
  ts_dial_fn dial;
  ts_listen_fn listen;
  ts_lookup_fn lookup;
} ts_hooks;

/* The longest settings a node takes, in bytes; the kernel refuses longer
 * ones when it builds the outbound, the bridge when it makes the node. */
#define TS_MAX_HOSTNAME 255
#define TS_MAX_CONTROL_URL 2048
#define TS_MAX_AUTH_KEY 4096
#define TS_MAX_DIR 4096

/* A node's settings. roots holds the kernel's trusted certificates, DER one
 * after another; sink names the outbound in the hooks' calls. */
typedef struct ts_node_config {
  char* dir;
  char* hostname;
  char* auth_key;
  char* control_url;
  int ephemeral;
  uint64_t sink;
  uint8_t* roots;
  size_t roots_len;
} ts_node_config;

/* Once per process, before the first node. */
void TsInit(ts_hooks* hooks, char* version);
/* A node with these settings, not started: its id (> 0), or 0 with *err set
 * to a malloc'd text. */
int64_t TsNodeNew(ts_node_config* cfg, char** err);
/* Forgets a node; its operations still running keep it until they end. */
void TsNodeFree(int64_t node);
void TsCancel(int64_t op);
/* The last error the node got from the coordination server (malloc'd), or
 * NULL when it has none: a node that resumed its login reports it nowhere
 * else. */
char* TsLastControlError(int64_t node);
/* 1 when the library sends the node's UDP sockets, relay dials and name
 * lookups through the listen, dial and lookup hooks; 0 when it was built
 * without those seams. */
int TsHostHooks(void);

/* Operations; each returns its id. */
int64_t TsStart(int64_t node, uint64_t arg);
int64_t TsClose(int64_t node, uint64_t arg);
/* prefs: the library's masked-preferences record (JSON). */
int64_t TsEditPrefs(int64_t node, char* prefs, size_t len, uint64_t arg);
int64_t TsStatus(int64_t node, uint64_t arg);
/* Streams a report per notification of the node's bus that names a state,
 * an error or a login address. */
int64_t TsWatch(int64_t node, uint64_t arg);
/* Waits until the node runs, then opens a stream from the node's address of
 * remote's family to remote ("ip:port"). */
int64_t TsDialTCP(int64_t node, char* remote, uint64_t arg);
/* Waits until the node runs, then opens a datagram socket on the node's
 * address of the family (v6 non-zero: IPv6) with a free port. */
int64_t TsListenUDP(int64_t node, int v6, uint64_t arg);
/* Waits until the node runs, then asks its DNS: qtype by name, as "AAAA". */
int64_t TsQueryDNS(int64_t node, char* name, char* qtype, uint64_t arg);

#ifdef __cplusplus
}
#endif

#endif
