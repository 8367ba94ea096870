#pragma once
// Notes on recorded changes: per (change, signer) a register that only grows, one signed record
// per write carrying a generation. Reading folds it: only a signer's highest generation counts,
// and records written concurrently at that generation all count, so nothing written on another
// machine is hidden until a later write joins it. Also the naming of attesters shared by every
// listing of the attestation lane.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/ids.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/settings/settings_lock.hpp"

namespace varn::work {

struct Workspace;

// Who an attester is called here: the repository's own identity by its own name, any other key
// by the peer registry, else by its first 8 hex digits and "…".
struct AttesterNaming {
  std::string identity_name;
  identity::PeerRegistry peers;
  std::optional<codec::PublicKey> own_key;
};

AttesterNaming load_attester_naming(const Workspace& workspace);
// The own-key test comes first, so a peer entry holding this repository's key under another name
// does not rename its own records.
std::string attester_name(const AttesterNaming& naming, const codec::PublicKey& key);

struct FoldedNote {
  std::uint64_t generation = 0;
  // (text, role text) in byte order of the text, then of the role; equal texts once. Empty when
  // the signer's current state is a removal.
  std::vector<std::pair<std::string, std::string>> texts;
};

using SignerFilter = std::function<bool(const codec::PublicKey&)>;

// Records of other subjects, of signers the filter refuses, whose signature fails, or whose role
// is no note record count for nothing, not even for a generation.
std::map<codec::PublicKey, FoldedNote> fold_notes(std::span<const codec::Attestation> records,
                                                  const codec::Oid& subject,
                                                  const SignerFilter& accept);

struct OwnNote {
  std::uint64_t generation = 0;
  std::vector<std::string> texts;
};

// The fold of one signer alone; none when it never wrote a note on the subject.
std::optional<OwnNote> own_note(std::span<const codec::Attestation> records,
                                const codec::Oid& subject, const codec::PublicKey& own_key);

// Writers of notes in one store take turns, each turn held from the fold of the writer's own
// note to the persist of its next record. A handle read the lane when it opened, perhaps before
// another write landed, so once the turn is held the subject's records are read again from the
// store into the handle: two writes by one identity never fold the same generation, which would
// fork its register on a single machine.
std::expected<SettingsLock, CliError> take_note_write_turn(Workspace& workspace,
                                                           const codec::Oid& subject);

struct NoteRow {
  codec::PublicKey signer;
  std::string text;
  std::uint64_t generation = 0;
  std::string role;  // the raw role of the record that carried the text
};

// One row per text of every accepted signer's fold, by signer key, generation, then text bytes.
std::vector<NoteRow> fold_note_rows(std::span<const codec::Attestation> records,
                                    const codec::Oid& subject, const SignerFilter& accept);
// The subject's notes by this identity and its peers.
std::vector<NoteRow> trusted_notes(const Workspace& workspace, const codec::Oid& subject);

// A note as `show` prints it under a change's subject.
struct ChangeNote {
  std::string name;
  std::string text;
  bool operator==(const ChangeNote&) const = default;
};

// Each row's author named (no mailmap), its text moved in, in the rows' order.
std::vector<ChangeNote> name_note_rows(std::vector<NoteRow> rows, const AttesterNaming& naming);

// The trusted notes of the change, named, in the order `show` prints them.
std::vector<ChangeNote> change_attestations(const Workspace& workspace, const codec::Oid& version);

// Every line of the text as four spaces, the line and a line feed ("\r" before "\n" dropped);
// an empty text gives nothing.
std::string indent_note(std::string_view text);

}  // namespace varn::work
