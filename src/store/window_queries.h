#pragma once
// The statements behind the window's file commands. Same conventions as the
// pipeline queries: one lock holding per call, database error text returned.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/file_row.h"

namespace nimbrel {

inline constexpr std::string_view IN_PROGRESS_STATUSES =
    "'detected','queued','uploading','uploaded','calculating','calculated','submitting_lims'";
inline constexpr std::size_t FILE_LIST_LIMIT = 200;

struct BatchList {
  std::vector<std::string> batches;  // distinct non-empty batch names, descending
  bool has_batchless = false;
};
nlohmann::ordered_json batch_list_json(const BatchList& list);

// The statement list_files runs for a filter and a batch: ?1 the search
// text, ?2 its LIKE pattern, ?3 the batch name when it names one.
std::string list_files_statement(std::string_view filter, std::string_view batch);
std::expected<std::vector<FileRow>, std::string> list_files(Db& db, std::string_view filter,
                                                            std::string_view search,
                                                            std::string_view batch);
std::expected<BatchList, std::string> list_batches(Db& db);
std::expected<void, std::string> queue_detected(Db& db);
std::expected<void, std::string> requeue_file(Db& db, std::string_view sha256);
std::expected<void, std::string> delete_file(Db& db, std::string_view sha256);
std::expected<void, std::string> delete_all_files(Db& db);

}  // namespace nimbrel
