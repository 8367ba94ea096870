/*
 * Folds signed note records into each signer's current notes, names the signers and indents text
 * for printing. Reading runs from change_attestations through trusted_notes and fold_note_rows to
 * fold_notes, after which name_note_rows swaps each key for a name. A writer first calls
 * take_note_write_turn, which locks and brings the engine's attestation set up to date, and then
 * own_note for the generation to build on. The engine's set is the state both sides share.
 */
#include "varn-work/attest/notes_register.hpp"

#include <algorithm>
#include <tuple>

#include "varn-codec/reserved_role.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/trust_set.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

AttesterNaming load_attester_naming(const Workspace& workspace) {
  return {workspace.identity_name, identity::load_peers(workspace.store_dir),
          workspace.own_public_key};
}

std::string attester_name(const AttesterNaming& naming, const codec::PublicKey& key) {
  if (naming.own_key && *naming.own_key == key) return naming.identity_name;
  return identity::identity_display_name(naming.peers, key);
}

std::map<codec::PublicKey, FoldedNote> fold_notes(std::span<const codec::Attestation> records,
                                                  const codec::Oid& subject,
                                                  const SignerFilter& accept) {
  std::map<codec::PublicKey, FoldedNote> folded;
  for (const codec::Attestation& record : records) {
    if (record.subject != subject || !accept(record.signer)) continue;
    // The signature is checked before the record can touch the fold; otherwise a forged record
    // with a high generation would clear the signer's real notes.
    if (!codec::verify_attestation(record)) continue;
    const std::optional<codec::NoteRecord> note = codec::note_role_of(record.body);
    if (!note) continue;
    // A fresh entry starts at this record's own generation, so it passes both comparisons below
    // and goes straight to the text.
    auto [entry, fresh] = folded.try_emplace(record.signer, FoldedNote{note->number, {}});
    FoldedNote& fold = entry->second;
    // One pass works for any record order: a higher generation clears the texts gathered so far,
    // an equal one adds to them and a lower one is skipped. Generations 2, 3, 2 leave only the
    // text of 3.
    if (fold.generation < note->number) {
      fold.generation = note->number;
      fold.texts.clear();
    } else if (fold.generation > note->number) {
      continue;
    }
    // An empty text is a removal: by now it has raised the generation and cleared older texts, and
    // it adds none itself. A text written concurrently at the same generation still shows.
    if (!note->text.empty()) fold.texts.emplace_back(note->text, record.body);
  }
  for (auto& [signer, fold] : folded) {
    std::ranges::sort(fold.texts);
    // The sort put equal texts side by side with the smallest role first, so the pair that stays
    // does not depend on the order of the records.
    const auto repeats = std::ranges::unique(
        fold.texts, [](const auto& a, const auto& b) { return a.first == b.first; });
    fold.texts.erase(repeats.begin(), repeats.end());
  }
  return folded;
}

std::optional<OwnNote> own_note(std::span<const codec::Attestation> records,
                                const codec::Oid& subject, const codec::PublicKey& own_key) {
  auto folded = fold_notes(records, subject,
                           [&own_key](const codec::PublicKey& key) { return key == own_key; });
  const auto it = folded.find(own_key);
  // A signer whose last write was a removal still has an entry, and gets its generation back with
  // no texts.
  if (it == folded.end()) return std::nullopt;
  OwnNote own{it->second.generation, {}};
  for (auto& [text, role] : it->second.texts) own.texts.push_back(std::move(text));
  return own;
}

std::expected<SettingsLock, CliError> take_note_write_turn(Workspace& workspace,
                                                           const codec::Oid& subject) {
  // Beside the store-wide records, so every position of the store shares it.
  auto turn = lock_settings_file(workspace.layout.store_dir / "notes");
  // The store is read only once the lock is held, since an earlier read could miss a record that
  // another writer persists before this turn begins.
  if (!turn) return std::unexpected(cli_error(std::move(turn.error())));
  auto stored = core::load_attestations(workspace.layout);
  if (!stored) {
    return std::unexpected(cli_error_from_codec(
        core::named_file_error(core::attestations_path(workspace.layout), stored.error())));
  }
  // Every record the store holds passed its signature check when it was decoded.
  (void)core::add_attestations(workspace.engine, codec::attestations_for_subject(*stored, subject));
  // The lock moves to the caller, who has to keep it through own_note and the persist of the next
  // record.
  return std::move(*turn);
}

std::vector<NoteRow> fold_note_rows(std::span<const codec::Attestation> records,
                                    const codec::Oid& subject, const SignerFilter& accept) {
  std::vector<NoteRow> rows;
  // The returned map lives until the loop ends, so its texts and roles can be moved out; the
  // signer is a map key and is copied.
  for (auto& [signer, fold] : fold_notes(records, subject, accept)) {
    for (auto& [text, role] : fold.texts)
      rows.push_back({signer, std::move(text), fold.generation, std::move(role)});
  }
  // These three settle the order completely, as the fold keeps each text once per signer.
  std::ranges::sort(rows, [](const NoteRow& a, const NoteRow& b) {
    return std::tie(a.signer, a.generation, a.text) < std::tie(b.signer, b.generation, b.text);
  });
  return rows;
}

std::vector<NoteRow> trusted_notes(const Workspace& workspace, const codec::Oid& subject) {
  const TrustVerifier trusted = build_trust_verifier(workspace, TrustPurpose::kStatements);
  const std::vector<codec::Attestation> records =
      core::attestations_of_subject(workspace.engine, subject);
  return fold_note_rows(records, subject, trusted);
}

std::vector<ChangeNote> name_note_rows(std::vector<NoteRow> rows, const AttesterNaming& naming) {
  std::vector<ChangeNote> named;
  named.reserve(rows.size());
  for (NoteRow& row : rows)
    named.push_back({attester_name(naming, row.signer), std::move(row.text)});
  return named;
}

std::vector<ChangeNote> change_attestations(const Workspace& workspace, const codec::Oid& version) {
  const AttesterNaming naming = load_attester_naming(workspace);
  return name_note_rows(trusted_notes(workspace, version), naming);
}

std::string indent_note(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // A final line feed ends the last line and opens no new one: "one\n" gives one indented line,
  // while "one\n\ntwo" gives three, the middle one just four spaces.
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, feed == std::string_view::npos ? text.npos : feed - pos);
    // A "\r" at the very end of the text, with no line feed after it, stays.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += "    ";
    out += line;
    out += '\n';
    pos = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  return out;
}

}  // namespace varn::work
