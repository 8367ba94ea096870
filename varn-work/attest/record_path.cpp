/*
 * Turns a list of requested roles into signed attestations about one version. The selector is
 * resolved to a subject first, then each role is rendered to its body text and, when it counts as
 * prose, put to the plaintext gate. Only when the whole list has come through are the bodies
 * signed, added to the engine in one batch and persisted. Those stages must keep this order,
 * because the rendered texts are all that passes from the checking loop to the signing loop.
 */
#include "varn-work/attest/record_path.hpp"

#include "varn-codec/attestation.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-work/attest/plaintext_gate.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kReservedRoleRefusal =
    "refusing this role: it begins with U+0001, which is the RESERVED namespace the records "
    "`varn tag` and `varn notes` write. A role there is not a sign-off — it parses back as a "
    "landmark or a note, renders as one in `varn log` and `varn show`, and rides the sync bundle "
    "as one, which would put text on the attestation lane WITHOUT the plaintext-visibility "
    "refusal those verbs cross (ADR 0084). Write prose with `varn notes add`, name a landmark "
    "with `varn tag`, or choose a role outside the reserved namespace.";

// Looks at the alternative held, not at the text. An alternative later added to RecordRole falls
// through to true, so it is gated until it is named here.
bool record_role_is_prose(const RecordRole& role) {
  if (std::holds_alternative<PlainRole>(role)) return false;
  if (const auto* retire = std::get_if<LandmarkRetireRole>(&role))
    return retire->reason.has_value();
  return true;
}

}  // namespace

std::expected<codec::Oid, CliError> resolve_attestation_subject(const Workspace& workspace,
                                                                std::string_view selector) {
  auto version = resolve_selector(workspace, selector);
  if (!version) return std::unexpected(std::move(version.error()));
  // The version is compared only while the slot is of the working kind; the same version under
  // another kind of slot is accepted as a subject.
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking &&
      workspace.working_slot.version == *version) {
    return std::unexpected(
        cli_error("cannot attest the working change — its id is still changing; finalize it with "
                  "`varn new` first"));
  }
  return *version;
}

std::expected<std::string, CliError> render_role_text(const RecordRole& role) {
  if (const auto* plain = std::get_if<PlainRole>(&role)) {
    // Only a free role needs this check, since the other alternatives get their reserved prefix
    // from the format functions.
    if (codec::is_reserved_role(plain->role)) {
      return std::unexpected(cli_error(std::string(kReservedRoleRefusal)));
    }
    return plain->role;
  }
  if (const auto* note = std::get_if<LandmarkNoteRole>(&role)) {
    return codec::format_role(codec::LandmarkRecord{note->name, note->message, false});
  }
  if (const auto* retire = std::get_if<LandmarkRetireRole>(&role)) {
    // An absent reason and an empty one give the same text here, so the gate has to ask the role
    // itself which of them it was.
    return codec::format_role(
        codec::LandmarkRecord{retire->name, retire->reason.value_or(""), true});
  }
  const codec::NoteRecord& record = std::get<NoteRole>(role).note;
  return codec::format_note_role(record.number, record.text);
}

std::expected<void, CliError> record_attestations(Workspace& workspace, const codec::Oid& subject,
                                                  const std::vector<RecordRole>& roles) {
  std::vector<std::string> texts;
  texts.reserve(roles.size());
  for (const RecordRole& role : roles) {
    auto text = render_role_text(role);
    if (!text) return std::unexpected(std::move(text.error()));
    if (record_role_is_prose(role)) {
      if (auto gated = plaintext_gate(workspace, subject); !gated) {
        return std::unexpected(std::move(gated.error()));
      }
    }
    texts.push_back(std::move(*text));
  }
  // Tested after the loop, so a reserved or gated role gets its own refusal even when there is no
  // keypair.
  if (!workspace.keypair) {
    return std::unexpected(cli_error("no identity keypair — run `varn keygen` to generate one"));
  }
  const codec::PublicKey& signer = workspace.keypair->public_key;
  std::vector<codec::Attestation> attestations;
  attestations.reserve(texts.size());
  for (std::string& text : texts) {
    codec::Attestation attestation{std::move(text), subject, signer, {}};
    // The signature covers subject, signer and body as they now stand in the attestation; `text`
    // has been moved from, and changing a field after this would invalidate the signature.
    attestation.signature = workspace.keypair->sign(
        codec::attestation_signed_bytes(attestation.subject, attestation.signer, attestation.body));
    attestations.push_back(std::move(attestation));
  }
  if (!core::add_attestations(workspace.engine, std::move(attestations))) {
    return std::unexpected(
        cli_error("internal error: freshly-signed attestation failed to verify"));
  }
  return persist_position(workspace);
}

std::expected<std::string, CliError> attest_body(Workspace& workspace, std::string_view selector,
                                                 std::string_view role) {
  auto subject = resolve_attestation_subject(workspace, selector);
  if (!subject) return std::unexpected(std::move(subject.error()));
  if (auto recorded = record_attestations(workspace, *subject, {PlainRole{std::string(role)}});
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // Only the echoed copy is caged; the recorded body is the role exactly as given.
  return "attested " + short_version(*subject) + " as \"" + cage_received_text(role) + "\"\n";
}

}  // namespace varn::work
