/*
 * Plays the accepting side of a one-round GSSAPI exchange. acceptGssToken feeds the token to the
 * library, asks the finished context for its target name, and copies the answer and both names
 * into plain C++ values before the GSSAPI objects are released. Each library call that yields a
 * result goes through check, which turns an error status into an exception.
 */
#include "support/kdc/gss_acceptor.h"

#include <stdexcept>

namespace {

// Reports the raw codes: the acceptor only has to fail loudly, and a test
// that wants texts asserts on the client's.
void check(const char* step, OM_uint32 major, OM_uint32 minor) {
  if (GSS_ERROR(major)) {
    throw std::runtime_error(std::string("acceptor: ") + step + " failed, major status " +
                             std::to_string(major) + ", minor status " +
                             std::to_string(static_cast<std::int32_t>(minor)));
  }
}

std::string displayName(gss_name_t name) {
  OM_uint32 minor = 0;
  gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
  check("gss_display_name", gss_display_name(&minor, name, &text, nullptr), minor);
  // GSSAPI gives a length with the text, so the copy relies on it and not on a terminating null.
  std::string result(static_cast<const char*>(text.value), text.length);
  gss_release_buffer(&minor, &text);
  return result;
}

}  // namespace

AcceptedToken acceptGssToken(const std::vector<std::uint8_t>& token) {
  // Everything GSSAPI hands out here, released however the call ends.
  struct Handles {
    // The empty start values make the destructor harmless for whatever a failed call never filled
    // in.
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t client = GSS_C_NO_NAME;
    gss_name_t target = GSS_C_NO_NAME;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    ~Handles() {
      OM_uint32 minor = 0;
      gss_release_buffer(&minor, &output);
      gss_release_name(&minor, &target);
      gss_release_name(&minor, &client);
      gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
  } handles;

  OM_uint32 minor = 0;
  gss_buffer_desc input{token.size(), const_cast<std::uint8_t*>(token.data())};
  AcceptedToken accepted;
  OM_uint32 major = gss_accept_sec_context(&minor, &handles.context, GSS_C_NO_CREDENTIAL, &input,
                                           GSS_C_NO_CHANNEL_BINDINGS, &handles.client, nullptr,
                                           &handles.output, &accepted.flags, nullptr, nullptr);
  check("gss_accept_sec_context", major, minor);
  // GSS_ERROR looks only at the error bits, so check lets this status pass; without the test a
  // half-built context would count as accepted.
  if (major & GSS_S_CONTINUE_NEEDED) throw std::runtime_error("acceptor: context incomplete");
  check("gss_inquire_context",
        gss_inquire_context(&minor, handles.context, nullptr, &handles.target, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
        minor);
  const auto* bytes = static_cast<const std::uint8_t*>(handles.output.value);
  accepted.answer.assign(bytes, bytes + handles.output.length);
  accepted.client = displayName(handles.client);
  accepted.target = displayName(handles.target);
  return accepted;
}
