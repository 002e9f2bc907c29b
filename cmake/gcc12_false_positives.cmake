# GCC 12 reports two warnings inside libstdc++ that cannot happen (known false
# positives of that release, which no code of ours can mend). Each is switched
# off only in the translation units where it shows, found by building the
# Release tree and the sanitized Debug tree with both on; every other unit, and
# every other compiler or release, keeps them. A unit that starts to meet one
# joins its list.
#   restrict              the string insert and assign that GCC 12 inlines at -O2
#                         and above ("text" + std::string&&, string = "text") as a
#                         memcpy that "may overlap"
#   maybe-uninitialized   the std::function inside <regex>'s NFA states under
#                         ASan at -O1, and the strings of aggregate tables at -O3
# Included after the folders that make targets: a source's options are set in
# the folder whose target compiles it.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
        AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  return()
endif()

set(qv_target_folders "${PROJECT_SOURCE_DIR}")
if(QV_BUILD_TESTS)
  list(APPEND qv_target_folders "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/bench")
endif()

function(qv_gcc12_quiet warning)
  list(TRANSFORM ARGN PREPEND "${PROJECT_SOURCE_DIR}/")
  set_property(SOURCE ${ARGN} DIRECTORY ${qv_target_folders} APPEND PROPERTY COMPILE_OPTIONS "-Wno-${warning}")
endfunction()

qv_gcc12_quiet(restrict
  src/exchange/exchange_loop.cpp
  src/foundation/numbers.cpp
  src/operator/curve_views.cpp
  src/shell/app_remote.cpp
  src/venues/exchange_display.cpp
  src/venues/okx_http.cpp
  bench/trader_inputs_bench.cpp
  tests/exchange/exchange_martingale_bridge_test.cpp
  tests/foundation/config_test.cpp
  tests/foundation/experience_import_test.cpp
  tests/foundation/experience_package_test.cpp
  tests/foundation/folder_listings_test.cpp
  tests/foundation/values_test.cpp
  tests/gui/ai_log_window_test.cpp
  tests/hybrid/hybrid_handoff_test.cpp
  tests/hybrid/hybrid_real_executors_test.cpp
  tests/kill/kill_mt5_test.cpp
  tests/martingale/ladder_submission_test.cpp
  tests/martingale/prompts_test.cpp
  tests/operator/assistant_ai_test.cpp
  tests/operator/assistant_conversations_test.cpp
  tests/operator/assistant_evidence_test.cpp
  tests/operator/assistant_telegram_test.cpp
  tests/operator/log_folders_test.cpp
  tests/shell/launcher_test.cpp
  tests/venues/exchange_catalog_test.cpp)

qv_gcc12_quiet(maybe-uninitialized
  src/exchange/exchange_engine_ledger.cpp
  src/operator/ai_views.cpp
  src/operator/assistant_evidence.cpp
  src/operator/assistant_proposals.cpp
  tests/exchange/exchange_martingale_bridge_test.cpp
  tests/foundation/logging_setup_test.cpp
  tests/martingale/ladder_e2e_test.cpp
  tests/operator/assistant_ai_test.cpp
  tests/operator/assistant_conversations_test.cpp
  tests/operator/telegram_bot_test.cpp
  tests/operator/telegram_status_test.cpp)
