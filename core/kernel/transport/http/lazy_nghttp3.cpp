// The calls of nghttp3 that the HTTP/3 carrier makes, opened on the first
// call: linked directly, nghttp3 is loaded and bound at every start of the
// core, though only what speaks HTTP/3 (Hysteria2, MASQUE, TrustTunnel, XHTTP,
// DNS over HTTP/3) uses it. Without the library a connection is not made, and
// its error names the loader's reason; the other calls are reached only
// through a connection.
#include <nghttp3/nghttp3.h>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

// The static is built on the first call, and C++ makes that construction safe when several threads
// arrive at once. Every wrapper below goes through this one object, so they share a single library
// handle and a single load error.
ostrel::lazylib::Library& Nghttp3() {
  // This is the runtime name with its ABI number, not the development link libnghttp3.so, so the
  // loader does not pick up a library with another ABI number. The number has to match the nghttp3
  // header this file is built with.
  static ostrel::lazylib::Library lib("libnghttp3.so.3");
  return lib;
}

// Fallback text of the nghttp3_strerror wrapper below. A failed create returns NGHTTP3_ERR_NOMEM,
// and a caller that turns this code into text gets the load failure from here instead of a message
// about memory.
const char* Nghttp3Missing() {
  // An empty Error() means the library itself did open, so the loader has no reason to give and
  // the fixed text is used.
  return Nghttp3().Error().empty() ? "libnghttp3.so.3: a function is missing" : Nghttp3().Error().c_str();
}

}  // namespace

// Binds each wrapper to Nghttp3(). The fail argument is what a call yields when the real function
// cannot be reached; params and args are parenthesised so that their commas stay inside one macro
// argument.
#define OSTREL_LAZY_H3(ret, name, fail, params, args) OSTREL_LAZY_FN(Nghttp3(), ret, name, fail, params, args)

// Void functions leave fail empty. The _versioned names are the real symbols: nghttp3's header
// defines the plain names as macros that add the struct version. The fallbacks of the int and
// nghttp3_ssize calls are nghttp3 error codes, which are negative, so a caller's usual check for a
// result below zero also catches a missing library. The parameter lists must stay identical to the
// header's declarations.
OSTREL_LAZY_H3(void, nghttp3_settings_default_versioned, , (int settings_version, nghttp3_settings* settings),
               (settings_version, settings))
OSTREL_LAZY_H3(int, nghttp3_conn_client_new_versioned, NGHTTP3_ERR_NOMEM,
               (nghttp3_conn * *pconn, int callbacks_version, const nghttp3_callbacks* callbacks, int settings_version,
                const nghttp3_settings* settings, const nghttp3_mem* mem, void* conn_user_data),
               (pconn, callbacks_version, callbacks, settings_version, settings, mem, conn_user_data))
OSTREL_LAZY_H3(int, nghttp3_conn_server_new_versioned, NGHTTP3_ERR_NOMEM,
               (nghttp3_conn * *pconn, int callbacks_version, const nghttp3_callbacks* callbacks, int settings_version,
                const nghttp3_settings* settings, const nghttp3_mem* mem, void* conn_user_data),
               (pconn, callbacks_version, callbacks, settings_version, settings, mem, conn_user_data))
OSTREL_LAZY_H3(const char*, nghttp3_strerror, Nghttp3Missing(), (int liberr), (liberr))
OSTREL_LAZY_H3(void, nghttp3_conn_del, , (nghttp3_conn * conn), (conn))
OSTREL_LAZY_H3(int, nghttp3_conn_add_ack_offset, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id, uint64_t n), (conn, stream_id, n))
OSTREL_LAZY_H3(int, nghttp3_conn_add_write_offset, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id, size_t n), (conn, stream_id, n))
OSTREL_LAZY_H3(int, nghttp3_conn_bind_control_stream, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id), (conn, stream_id))
OSTREL_LAZY_H3(int, nghttp3_conn_bind_qpack_streams, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t qenc_stream_id, int64_t qdec_stream_id),
               (conn, qenc_stream_id, qdec_stream_id))
OSTREL_LAZY_H3(void, nghttp3_conn_block_stream, , (nghttp3_conn * conn, int64_t stream_id), (conn, stream_id))
OSTREL_LAZY_H3(int, nghttp3_conn_unblock_stream, NGHTTP3_ERR_INVALID_STATE, (nghttp3_conn * conn, int64_t stream_id),
               (conn, stream_id))
OSTREL_LAZY_H3(int, nghttp3_conn_resume_stream, NGHTTP3_ERR_INVALID_STATE, (nghttp3_conn * conn, int64_t stream_id),
               (conn, stream_id))
OSTREL_LAZY_H3(int, nghttp3_conn_close_stream, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id, uint64_t app_error_code), (conn, stream_id, app_error_code))
OSTREL_LAZY_H3(int, nghttp3_conn_shutdown_stream_read, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id), (conn, stream_id))
OSTREL_LAZY_H3(int, nghttp3_conn_set_stream_user_data, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id, void* stream_user_data), (conn, stream_id, stream_user_data))
OSTREL_LAZY_H3(nghttp3_ssize, nghttp3_conn_read_stream, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id, const uint8_t* src, size_t srclen, int fin),
               (conn, stream_id, src, srclen, fin))
OSTREL_LAZY_H3(nghttp3_ssize, nghttp3_conn_writev_stream, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t* pstream_id, int* pfin, nghttp3_vec* vec, size_t veccnt),
               (conn, pstream_id, pfin, vec, veccnt))
OSTREL_LAZY_H3(int, nghttp3_conn_submit_request, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id, const nghttp3_nv* nva, size_t nvlen,
                const nghttp3_data_reader* dr, void* stream_user_data),
               (conn, stream_id, nva, nvlen, dr, stream_user_data))
OSTREL_LAZY_H3(int, nghttp3_conn_submit_response, NGHTTP3_ERR_INVALID_STATE,
               (nghttp3_conn * conn, int64_t stream_id, const nghttp3_nv* nva, size_t nvlen,
                const nghttp3_data_reader* dr),
               (conn, stream_id, nva, nvlen, dr))
OSTREL_LAZY_H3(nghttp3_vec, nghttp3_rcbuf_get_buf, nghttp3_vec{}, (const nghttp3_rcbuf* rcbuf), (rcbuf))
