// The part of libssh2 the SSH outbound uses, opened on the first call:
// linked directly, libssh2 is loaded and bound at every start of the core,
// though only a configuration with an SSH proxy uses it. Without the library
// a session cannot be made, so the outbound fails its dial or its key check.
#include <libssh2.h>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

// The one handle that all the wrappers below share. A function-local static is built on the first
// call, and the language makes that construction happen once even if several threads arrive
// together, so no start-up order has to be kept.
ostrel::lazylib::Library& Ssh2() {
  // This is the versioned library name, which the system's loader looks up in its usual places.
  // The number has to fit the ABI described by the included header, because the wrappers take
  // their types and constants from there.
  static ostrel::lazylib::Library lib("libssh2.so.1");
  return lib;
}

}  // namespace

// Binds the general lazy-function macro to this library. The params and args lists are in
// parentheses so that their commas stay within one macro argument, and args must repeat the
// parameter names in the same order. The fail argument is the result for a call that cannot reach
// the library; it is left empty for a function returning void.
#define OSTREL_LAZY_SSH2(ret, name, fail, params, args) OSTREL_LAZY_FN(Ssh2(), ret, name, fail, params, args)

// Each fail value is one that a caller of libssh2 already treats as failure: a negative error code
// where the function returns a number, a null pointer where it returns a session, channel or text.
// Callers therefore need no separate test for an absent library. A new wrapper must keep the name
// and signature from the header, since callers use the ordinary libssh2 names.
OSTREL_LAZY_SSH2(int, libssh2_init, LIBSSH2_ERROR_ALLOC, (int flags), (flags))
OSTREL_LAZY_SSH2(LIBSSH2_SESSION*, libssh2_session_init_ex, nullptr,
                 (LIBSSH2_ALLOC_FUNC((*myAlloc)), LIBSSH2_FREE_FUNC((*myFree)), LIBSSH2_REALLOC_FUNC((*myRealloc)),
                  void* abstract),
                 (myAlloc, myFree, myRealloc, abstract))
// The rest take a session, which only a loaded library can have made.
OSTREL_LAZY_SSH2(int, libssh2_session_free, LIBSSH2_ERROR_BAD_USE, (LIBSSH2_SESSION * s), (s))
OSTREL_LAZY_SSH2(void*, libssh2_session_callback_set, nullptr, (LIBSSH2_SESSION * s, int cbtype, void* callback),
                 (s, cbtype, callback))
OSTREL_LAZY_SSH2(void, libssh2_session_set_blocking, , (LIBSSH2_SESSION * s, int blocking), (s, blocking))
OSTREL_LAZY_SSH2(int, libssh2_session_banner_set, LIBSSH2_ERROR_BAD_USE, (LIBSSH2_SESSION * s, const char* banner),
                 (s, banner))
OSTREL_LAZY_SSH2(const char*, libssh2_session_banner_get, nullptr, (LIBSSH2_SESSION * s), (s))
OSTREL_LAZY_SSH2(int, libssh2_session_method_pref, LIBSSH2_ERROR_BAD_USE,
                 (LIBSSH2_SESSION * s, int methodType, const char* prefs), (s, methodType, prefs))
OSTREL_LAZY_SSH2(int, libssh2_session_handshake, LIBSSH2_ERROR_BAD_USE, (LIBSSH2_SESSION * s, libssh2_socket_t sock),
                 (s, sock))
OSTREL_LAZY_SSH2(const char*, libssh2_session_hostkey, nullptr, (LIBSSH2_SESSION * s, size_t* len, int* type),
                 (s, len, type))
OSTREL_LAZY_SSH2(int, libssh2_session_last_errno, LIBSSH2_ERROR_BAD_USE, (LIBSSH2_SESSION * s), (s))
OSTREL_LAZY_SSH2(int, libssh2_session_last_error, LIBSSH2_ERROR_BAD_USE,
                 (LIBSSH2_SESSION * s, char** errmsg, int* errmsgLen, int wantBuf), (s, errmsg, errmsgLen, wantBuf))
OSTREL_LAZY_SSH2(int, libssh2_userauth_password_ex, LIBSSH2_ERROR_BAD_USE,
                 (LIBSSH2_SESSION * s, const char* username, unsigned int usernameLen, const char* password,
                  unsigned int passwordLen, LIBSSH2_PASSWD_CHANGEREQ_FUNC((*changeCb))),
                 (s, username, usernameLen, password, passwordLen, changeCb))
OSTREL_LAZY_SSH2(int, libssh2_userauth_publickey, LIBSSH2_ERROR_BAD_USE,
                 (LIBSSH2_SESSION * s, const char* username, const unsigned char* pubkey, size_t pubkeyLen,
                  LIBSSH2_USERAUTH_PUBLICKEY_SIGN_FUNC((*signCb)), void** abstract),
                 (s, username, pubkey, pubkeyLen, signCb, abstract))
OSTREL_LAZY_SSH2(int, libssh2_userauth_publickey_frommemory, LIBSSH2_ERROR_BAD_USE,
                 (LIBSSH2_SESSION * s, const char* username, size_t usernameLen, const char* pubkey, size_t pubkeyLen,
                  const char* privkey, size_t privkeyLen, const char* passphrase),
                 (s, username, usernameLen, pubkey, pubkeyLen, privkey, privkeyLen, passphrase))
OSTREL_LAZY_SSH2(LIBSSH2_CHANNEL*, libssh2_channel_direct_tcpip_ex, nullptr,
                 (LIBSSH2_SESSION * s, const char* host, int port, const char* shost, int sport),
                 (s, host, port, shost, sport))
OSTREL_LAZY_SSH2(ssize_t, libssh2_channel_read_ex, LIBSSH2_ERROR_BAD_USE,
                 (LIBSSH2_CHANNEL * ch, int streamId, char* buf, size_t len), (ch, streamId, buf, len))
OSTREL_LAZY_SSH2(ssize_t, libssh2_channel_write_ex, LIBSSH2_ERROR_BAD_USE,
                 (LIBSSH2_CHANNEL * ch, int streamId, const char* buf, size_t len), (ch, streamId, buf, len))
OSTREL_LAZY_SSH2(int, libssh2_channel_eof, LIBSSH2_ERROR_BAD_USE, (LIBSSH2_CHANNEL * ch), (ch))
OSTREL_LAZY_SSH2(int, libssh2_channel_send_eof, LIBSSH2_ERROR_BAD_USE, (LIBSSH2_CHANNEL * ch), (ch))
OSTREL_LAZY_SSH2(int, libssh2_channel_close, LIBSSH2_ERROR_BAD_USE, (LIBSSH2_CHANNEL * ch), (ch))
OSTREL_LAZY_SSH2(int, libssh2_channel_free, LIBSSH2_ERROR_BAD_USE, (LIBSSH2_CHANNEL * ch), (ch))
