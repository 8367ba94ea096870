#include "varn-core/engine/position_integrity.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/op_log_file.hpp"

namespace varn::core {

namespace {

using codec::Oid;

// The copy of the entry an operation recorded; none when the file was absent then.
const std::optional<Bytes>* op_copy(const OpRecord& record, std::string_view entry) {
  if (entry == "heads") return &record.view[0];
  if (entry == "working-change") return &record.view[1];
  for (const OpPositionFiles& files : record.position_files) {
    if (files.name != "main") continue;
    return entry == "working" ? &files.working : &files.tip;
  }
  return nullptr;
}

}  // namespace

std::optional<PositionRecordFault> find_position_record_fault(const Engine& engine,
                                                              const StoreLayout& layout,
                                                              const std::optional<Oid>& working,
                                                              const std::optional<Oid>& tip) {
  const auto in_graph = [&engine](const Oid& id) { return engine.graph_node(id) != nullptr; };
  bool reached = (!working || in_graph(*working)) && (!tip || in_graph(*tip));
  if (const std::optional<GraphBaseline> baseline = engine.baseline(); reached && baseline) {
    if (baseline->heads_as_read) reached = std::ranges::all_of(*baseline->heads_as_read, in_graph);
    for (const Oid& id : baseline->working_ids) {
      const ChangeNode* node = engine.graph_node(id);
      reached = reached && node != nullptr && std::ranges::all_of(node->parents, in_graph);
    }
  }
  if (reached) return std::nullopt;
  // A version this position does not reach may still be held (a working version a killed run let
  // go, a tip an edit left behind), and a writer may have moved the position between the reads
  // of the load: only what the files name afresh, against the ids read afresh, is judged.
  std::optional<PositionRecordFault> fault;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<HeldVersion> held = held_versions_on_disk(layout);
    if (!held) return std::nullopt;
    std::vector<PositionRecordFault> faults = position_record_faults(layout, *held);
    if (faults.empty()) return std::nullopt;
    fault = std::move(faults.front());
  }
  return fault;
}

PositionRecordHistory position_record_history(const StoreLayout& layout,
                                              const PositionRecordFault& fault,
                                              const HeldVersion& held) {
  PositionRecordHistory history;
  auto records = load_op_log(layout);
  if (!records || records->empty()) return history;
  const auto copy_of = [&](const OpRecord& record) -> std::optional<Bytes> {
    const std::optional<Bytes>* copy = op_copy(record, fault.entry);
    return copy != nullptr ? *copy : std::nullopt;
  };
  for (std::size_t i = records->size(); i-- > 0;) {
    const OpRecord& record = (*records)[i];
    const std::optional<Bytes> copy = copy_of(record);
    if (!history.sound_copy && (!copy || !position_copy_fault(fault.entry, *copy, held))) {
      history.sound_copy = record.number;
    }
    if (!history.last_writer) {
      const std::optional<Bytes> before = i > 0 ? copy_of((*records)[i - 1]) : std::nullopt;
      if (copy != before) {
        auto now = read_with_retry(fault.file);
        const bool holds_now = copy && now && *now == *copy;
        history.last_writer = PositionRecordHistory::Writer{record.number, record.kind,
                                                            record.description, holds_now};
      }
    }
    if (history.sound_copy && history.last_writer) break;
  }
  return history;
}

}  // namespace varn::core
