/*
 * Runs the initiator side of a Kerberos context over GSSAPI and turns failed status codes into
 * exceptions. The constructor acquires credentials, `initialToken` opens a context and returns its
 * first token, and `continueWith` feeds the server's answer into that same context, so it has to
 * come second. Both go through `stepContext`, which leaves its result in the shared `output_`;
 * each method therefore empties that buffer before stepping.
 */
#include "net/gss_client.h"

#include <gssapi/gssapi_krb5.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "core/exceptions.h"

namespace {

// Mutual authentication plus the protections a Kerberos context offers; the
// context is connection-oriented and GSSAPI allocates the output itself.
constexpr OM_uint32 kContextRequirements = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG |
                                           GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;

// The texts GSSAPI gives for one status code, joined by "; ".
std::string statusTexts(OM_uint32 code, int codeType) {
  std::string texts;
  // One status code can carry several texts: each call returns one and updates `messageContext`,
  // which goes back to 0 after the last.
  OM_uint32 messageContext = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(
            gss_display_status(&minor, code, codeType, gss_mech_krb5, &messageContext, &text))) {
      // A code that cannot be rendered ends the loop but keeps the texts gathered so far, so the
      // caller can still report the original failure.
      break;
    }
    if (!texts.empty()) texts += "; ";
    texts.append(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
  } while (messageContext != 0);
  return texts;
}

// "<prefix><major texts>: <minor texts>". The minor part is left out when the
// mechanism gave no minor status: GSSAPI then hands out a stand-in code whose
// text is the system's text for error 0 ("Success").
[[noreturn]] void throwStatus(std::string_view prefix, OM_uint32 major, OM_uint32 minor) {
  std::string message(prefix);
  message += statusTexts(major, GSS_C_GSS_CODE);
  if (std::string minorTexts = statusTexts(minor, GSS_C_MECH_CODE);
      minor != 0 && !minorTexts.empty() && minorTexts != std::strerror(0)) {
    message += ": " + minorTexts;
  }
  throw GssClientException(message);
}

constexpr std::string_view kInitializeFailed = "InitializeSecurityContext failed: ";

}  // namespace

std::unique_ptr<GssClient> WindowsGssClient::create(std::string masterNetbiosName) {
  return std::make_unique<WindowsGssClient>(std::move(masterNetbiosName));
}

WindowsGssClient::WindowsGssClient(std::string masterNetbiosName)
    : targetName_("vyr/" + masterNetbiosName) {
  // A set of one mechanism limits the acquired credentials to Kerberos.
  gss_OID_set_desc mechanisms{1, gss_mech_krb5};
  OM_uint32 minor = 0;
  OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms,
                                     GSS_C_INITIATE, &credentials_, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    throwStatus("AcquireCredentialsHandle failed: ", major, minor);
  }
}

WindowsGssClient::~WindowsGssClient() {
  // The guards cover a client whose `initialToken` never ran: its name and context are still empty
  // then.
  OM_uint32 minor = 0;
  releaseContext();
  if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
  if (credentials_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credentials_);
  releaseOutput();
}

std::vector<std::uint8_t> WindowsGssClient::initialToken() {
  // Dropping the old token and context lets a repeated call start over; the imported name is kept
  // and reused.
  releaseOutput();
  releaseContext();

  OM_uint32 minor = 0;
  if (target_ == GSS_C_NO_NAME) {
    gss_buffer_desc name{targetName_.size(), const_cast<char*>(targetName_.data())};
    OM_uint32 major = gss_import_name(&minor, &name, GSS_KRB5_NT_PRINCIPAL_NAME, &target_);
    if (GSS_ERROR(major)) throwStatus(kInitializeFailed, major, minor);
  }

  // With `context_` empty and no input token, GSSAPI creates a new context and stores its handle
  // in `context_`.
  OM_uint32 major = stepContext(GSS_C_NO_BUFFER, &minor);
  if (GSS_ERROR(major)) {
    // The release helpers use a minor status of their own, so the one thrown below is still that
    // of the failed step.
    releaseContext();
    releaseOutput();
    throwStatus(kInitializeFailed, major, minor);
  }
  // Mutual authentication needs the server's answer before the context can
  // be complete.
  if (!(major & GSS_S_CONTINUE_NEEDED)) {
    throw GssClientException("SSPI thought we were finished too early");
  }
  // The token is copied because `output_` is released by the next call or the destructor.
  const auto* bytes = static_cast<const std::uint8_t*>(output_.value);
  return std::vector<std::uint8_t>(bytes, bytes + output_.length);
}

void WindowsGssClient::continueWith(const std::vector<std::uint8_t>& serverToken) {
  releaseOutput();

  gss_buffer_desc input{serverToken.size(), const_cast<std::uint8_t*>(serverToken.data())};
  OM_uint32 minor = 0;
  OM_uint32 major = stepContext(&input, &minor);
  // A token produced by this call is never sent.
  releaseOutput();
  if (GSS_ERROR(major)) throwStatus(kInitializeFailed, major, minor);
  // "Continue needed" is a supplementary bit that `GSS_ERROR` does not report, hence the separate
  // test.
  if (major & GSS_S_CONTINUE_NEEDED) {
    throw GssClientException("SSPI thinks there's more authentication to do");
  }
}

OM_uint32 WindowsGssClient::stepContext(gss_buffer_t input, OM_uint32* minor) {
  return gss_init_sec_context(minor, credentials_, &context_, target_, gss_mech_krb5,
                              kContextRequirements, 0, GSS_C_NO_CHANNEL_BINDINGS, input, nullptr,
                              &output_, nullptr, nullptr);
}

void WindowsGssClient::releaseOutput() {
  OM_uint32 minor = 0;
  if (output_.value != nullptr) gss_release_buffer(&minor, &output_);
  // Resetting the descriptor makes a second release do nothing.
  output_ = GSS_C_EMPTY_BUFFER;
}

void WindowsGssClient::releaseContext() {
  OM_uint32 minor = 0;
  if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  context_ = GSS_C_NO_CONTEXT;
}
