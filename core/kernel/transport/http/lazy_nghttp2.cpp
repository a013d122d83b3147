// The calls of nghttp2 that the HTTP/2 carrier makes, opened on the first
// call: linked directly, nghttp2 is loaded and bound at every start of the
// core, though only what speaks HTTP/2 (the h2 and gRPC carriers, DNS over
// HTTPS, XHTTP) uses it. Without the library a session is not made, and its
// error names the loader's reason; the other calls are reached only through
// a session.
#include <nghttp2/nghttp2.h>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

// A function-local static is built when control first passes through here, and C++ makes that
// first pass safe when several threads arrive together. Moved to namespace scope, the object would
// be constructed at program start, which is the cost this arrangement avoids. The entries below
// and the error text go through this one reference, so they share one Library and its one error
// state.
ostrel::lazylib::Library& Nghttp2() {
  // The number in the soname is the library's ABI version and has to fit the nghttp2.h this file
  // is compiled against, since the types and signatures come from that header. The same name is
  // spelled out again in the fallback text of Nghttp2Missing, so change both together.
  static ostrel::lazylib::Library lib("libnghttp2.so.14");
  return lib;
}

// Serves as the fail value of nghttp2_strerror, hence the plain C string. When session making
// fails with NGHTTP2_ERR_NOMEM because nghttp2 can't be used, looking that code up leads to this
// text instead of a message about memory. The code passed in plays no part in the choice.
const char* Nghttp2Missing() {
  // An empty Error() means the loader reported nothing, so the fixed text blames a function the
  // library lacks; otherwise the loader's own words are passed on. The pointer from c_str() is
  // used after this statement ends, so Error() has to refer to a string the Library keeps, not a
  // temporary.
  return Nghttp2().Error().empty() ? "libnghttp2.so.14: a function is missing" : Nghttp2().Error().c_str();
}

}  // namespace

// Ties each entry to the shared Library. The parameter and argument lists are parenthesised so
// that their commas don't split them into further macro arguments, and args must repeat the names
// of params in the same order. The fail value has to suit the return type and read as failure to
// the caller: the calls that create objects give NGHTTP2_ERR_NOMEM, session operations with an
// error code give NGHTTP2_ERR_INVALID_STATE, and void functions leave it empty. For want_read and
// want_write it is 0, which nghttp2 users take as a session with nothing left to do.
#define OSTREL_LAZY_H2(ret, name, fail, params, args) OSTREL_LAZY_FN(Nghttp2(), ret, name, fail, params, args)

// Making a session.
OSTREL_LAZY_H2(int, nghttp2_session_callbacks_new, NGHTTP2_ERR_NOMEM, (nghttp2_session_callbacks * *callbacks_ptr),
               (callbacks_ptr))
OSTREL_LAZY_H2(void, nghttp2_session_callbacks_del, , (nghttp2_session_callbacks * callbacks), (callbacks))
OSTREL_LAZY_H2(void, nghttp2_session_callbacks_set_on_begin_headers_callback, ,
               (nghttp2_session_callbacks * cbs, nghttp2_on_begin_headers_callback cb), (cbs, cb))
OSTREL_LAZY_H2(void, nghttp2_session_callbacks_set_on_header_callback, ,
               (nghttp2_session_callbacks * cbs, nghttp2_on_header_callback cb), (cbs, cb))
OSTREL_LAZY_H2(void, nghttp2_session_callbacks_set_on_frame_recv_callback, ,
               (nghttp2_session_callbacks * cbs, nghttp2_on_frame_recv_callback cb), (cbs, cb))
OSTREL_LAZY_H2(void, nghttp2_session_callbacks_set_on_data_chunk_recv_callback, ,
               (nghttp2_session_callbacks * cbs, nghttp2_on_data_chunk_recv_callback cb), (cbs, cb))
OSTREL_LAZY_H2(void, nghttp2_session_callbacks_set_on_stream_close_callback, ,
               (nghttp2_session_callbacks * cbs, nghttp2_on_stream_close_callback cb), (cbs, cb))
OSTREL_LAZY_H2(void, nghttp2_session_callbacks_set_on_frame_send_callback, ,
               (nghttp2_session_callbacks * cbs, nghttp2_on_frame_send_callback cb), (cbs, cb))
OSTREL_LAZY_H2(int, nghttp2_option_new, NGHTTP2_ERR_NOMEM, (nghttp2_option * *option_ptr), (option_ptr))
OSTREL_LAZY_H2(void, nghttp2_option_del, , (nghttp2_option * option), (option))
OSTREL_LAZY_H2(void, nghttp2_option_set_no_auto_window_update, , (nghttp2_option * option, int val), (option, val))
OSTREL_LAZY_H2(void, nghttp2_option_set_max_send_header_block_length, , (nghttp2_option * option, size_t val),
               (option, val))
OSTREL_LAZY_H2(int, nghttp2_session_client_new2, NGHTTP2_ERR_NOMEM,
               (nghttp2_session * *session_ptr, const nghttp2_session_callbacks* callbacks, void* user_data,
                const nghttp2_option* option),
               (session_ptr, callbacks, user_data, option))
OSTREL_LAZY_H2(int, nghttp2_session_server_new2, NGHTTP2_ERR_NOMEM,
               (nghttp2_session * *session_ptr, const nghttp2_session_callbacks* callbacks, void* user_data,
                const nghttp2_option* option),
               (session_ptr, callbacks, user_data, option))
OSTREL_LAZY_H2(void, nghttp2_session_del, , (nghttp2_session * session), (session))
OSTREL_LAZY_H2(const char*, nghttp2_strerror, Nghttp2Missing(), (int lib_error_code), (lib_error_code))

// A session's traffic.
OSTREL_LAZY_H2(int, nghttp2_submit_settings, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, uint8_t flags, const nghttp2_settings_entry* iv, size_t niv),
               (session, flags, iv, niv))
OSTREL_LAZY_H2(int, nghttp2_session_set_local_window_size, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, uint8_t flags, int32_t stream_id, int32_t window_size),
               (session, flags, stream_id, window_size))
OSTREL_LAZY_H2(uint32_t, nghttp2_session_get_remote_settings, 0, (nghttp2_session * session, nghttp2_settings_id id),
               (session, id))
OSTREL_LAZY_H2(int32_t, nghttp2_submit_request, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, const nghttp2_priority_spec* pri_spec, const nghttp2_nv* nva, size_t nvlen,
                const nghttp2_data_provider* data_prd, void* stream_user_data),
               (session, pri_spec, nva, nvlen, data_prd, stream_user_data))
OSTREL_LAZY_H2(int, nghttp2_submit_response, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, int32_t stream_id, const nghttp2_nv* nva, size_t nvlen,
                const nghttp2_data_provider* data_prd),
               (session, stream_id, nva, nvlen, data_prd))
OSTREL_LAZY_H2(int, nghttp2_submit_rst_stream, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, uint8_t flags, int32_t stream_id, uint32_t error_code),
               (session, flags, stream_id, error_code))
OSTREL_LAZY_H2(int, nghttp2_submit_ping, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, uint8_t flags, const uint8_t* opaque_data), (session, flags, opaque_data))
OSTREL_LAZY_H2(int, nghttp2_session_resume_data, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, int32_t stream_id), (session, stream_id))
OSTREL_LAZY_H2(int, nghttp2_session_consume, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, int32_t stream_id, size_t size), (session, stream_id, size))
OSTREL_LAZY_H2(void*, nghttp2_session_get_stream_user_data, nullptr, (nghttp2_session * session, int32_t stream_id),
               (session, stream_id))
OSTREL_LAZY_H2(int, nghttp2_session_set_stream_user_data, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, int32_t stream_id, void* stream_user_data),
               (session, stream_id, stream_user_data))
OSTREL_LAZY_H2(ssize_t, nghttp2_session_mem_recv, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, const uint8_t* in, size_t inlen), (session, in, inlen))
OSTREL_LAZY_H2(ssize_t, nghttp2_session_mem_send, NGHTTP2_ERR_INVALID_STATE,
               (nghttp2_session * session, const uint8_t** data_ptr), (session, data_ptr))
OSTREL_LAZY_H2(int, nghttp2_session_want_read, 0, (nghttp2_session * session), (session))
OSTREL_LAZY_H2(int, nghttp2_session_want_write, 0, (nghttp2_session * session), (session))
