// `.varn/gates`, read as `new`, `push` and `gates` read it: one gate per line (name, phase,
// break-glass posture, command), every bad line an error and parsing going on. Each gate, written
// back as its listing shows it (name, phase, posture, command text) at its own line, reads to the
// same gate; errors come in line order, each naming what is wrong; listing and the refusal
// agree with what was read.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-work/policy/gates.hpp"

using namespace varn;

namespace {

bool gates_same(const work::Gate& a, const work::Gate& b) {
  return a.name == b.name && a.program == b.program && a.args == b.args && a.line == b.line &&
         a.posture == b.posture && a.phase == b.phase;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  auto file = work::load_gates(varn::fuzz::scratch_file("gates", text));
  VARN_FUZZ_EXPECT(file.has_value());

  // A byte order mark opens the text, as the reader drops one there: a first gate whose name
  // starts with U+FEFF keeps it.
  std::string written = "\xEF\xBB\xBF";
  std::uint64_t line = 1;
  for (const work::Gate& gate : file->gates) {
    VARN_FUZZ_EXPECT(gate.line >= line);
    for (; line < gate.line; ++line) written += '\n';
    written += gate.name + ' ' + std::string(work::gate_phase_name(gate.phase)) + ' ' +
               std::string(work::gate_posture_name(gate.posture)) + ' ' +
               work::gate_command_text(gate) + '\n';
    ++line;
  }
  const work::GatesFile again = work::parse_gates_file(written);
  VARN_FUZZ_EXPECT(again.errors.empty());
  VARN_FUZZ_EXPECT(again.gates.size() == file->gates.size());
  for (std::size_t i = 0; i < again.gates.size(); ++i) {
    VARN_FUZZ_EXPECT(gates_same(again.gates[i], file->gates[i]));
  }

  std::uint64_t last = 0;
  for (const auto& error : file->errors) {
    VARN_FUZZ_EXPECT(error.line > last && !error.message.empty());
    last = error.line;
  }
  VARN_FUZZ_EXPECT(work::gates_malformed_error(file->errors).has_value() == !file->errors.empty());

  auto rows = work::list_gate_rows(*file, std::nullopt);
  if (rows) {
    VARN_FUZZ_EXPECT(rows->size() == file->gates.size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      VARN_FUZZ_EXPECT((*rows)[i].name == file->gates[i].name);
      VARN_FUZZ_EXPECT((*rows)[i].outcome.kind == work::GateOutcome::Kind::kNotRun);
    }
    VARN_FUZZ_EXPECT(!work::gate_refusal_error(*rows, work::GatePhase::kFinalize).has_value());
  }
  for (const auto phase :
       {work::GatePhase::kFinalize, work::GatePhase::kPush, work::GatePhase::kLand}) {
    (void)work::phase_uses_placeholders(*file, phase);
  }
  return 0;
}
