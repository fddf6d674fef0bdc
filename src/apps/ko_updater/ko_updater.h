// The updater program: its arguments, the run's context, the set-up of the
// logger, the configurator and the crypto object, and the identity-service
// URL updates of the common-services database.
//
// Everything here but the entry point and the service control is
// platform-free: the updates reach the common-services service only through
// the service-control table of the context.
#ifndef KO_APPS_KO_UPDATER_H
#define KO_APPS_KO_UPDATER_H

#include <stddef.h>
#include <stdint.h>

#include "ko/ko_configurator.h"
#include "ko/ko_crypto.h"
#include "ko/ko_logger.h"

// The three options; the first argument must be exactly one of them.
inline constexpr const char kKoUpdaterOptionMove[] = "-update_iam_tovrask_url";
inline constexpr const char kKoUpdaterOptionProd[] = "-update_iam_quarno_url_prod";
inline constexpr const char kKoUpdaterOptionPreprod[] = "-update_iam_quarno_url_preprod";
inline constexpr const char kKoUpdaterLogDirOption[] = "-logdir";
inline constexpr const char kKoUpdaterModule[] = "ko_updater";
inline constexpr const char kKoUpdaterLogName[] = "ko_updater";
inline constexpr const char kKoUpdaterLogExtension[] = ".log";

// Stored and new URLs fit in buffers of this size, terminator included.
inline constexpr size_t kKoUpdaterUrlSize = 256;

struct ko_updater_args_t {
  const char *option;   // one of the three option literals
  char *log_directory;  // heap copy (UTF-8) of the folder after "-logdir", or null
  uint16_t agent_mode;
  uint16_t crypto_mode;
  uint16_t crypto_role;
};

struct ko_updater_context_t;

// The common-services service as the updates drive it. Each operation
// logs its own failures.
struct ko_updater_service_control_t {
  // Waits, bounded, until the service may be opened for stop and query.
  void (*check_for_service_status)(ko_updater_context_t *context);
  // Reads the service's failure actions into *saved (the caller hands it
  // back to restore_failure_actions) and switches them off. Failures are
  // logged and leave *saved null: nothing was switched off then.
  void (*disable_failure_actions)(ko_updater_context_t *context, void **saved);
  // Puts back what disable_failure_actions read, and frees it.
  void (*restore_failure_actions)(ko_updater_context_t *context, void *saved);
  int (*stop)(ko_updater_context_t *context);   // 0 or 11
  int (*start)(ko_updater_context_t *context);  // 0 or 11
};

struct ko_updater_context_t {
  ko_updater_args_t *args;
  ko_logger_t *logger;
  ko_crypto_t *crypto;
  ko_configurator_t *configurator;
  ko_log_filter_t *filter;
  uint8_t logging_to_file;  // 1 when the file logger is in use
  // Null where the platform has no service control: a restart then
  // answers 11.
  const ko_updater_service_control_t *service;
};

// 0: run with *args filled; 1: nothing to do (args then holds no text).
int ko_updater_parse_arguments(int argc, char **argv, ko_updater_args_t *args);
// Frees the log directory text.
void ko_updater_free_arguments(ko_updater_args_t *args);

// The whole run of the program: parse, logger, filter, option, tear-down.
// Prints its lines on the standard output. Answers the exit code: 0 when
// there was nothing to do or the update succeeded, else the failure's
// status (non-zero).
int ko_updater_run(int argc, char **argv, const ko_updater_service_control_t *service);

// Runs the chosen option; answers its status.
int ko_config_param_handle(ko_updater_context_t *context);
int ko_config_configurator_create(ko_updater_context_t *context);
int ko_config_crypto_create(ko_updater_context_t *context);
int ko_config_crypto_initialize(ko_updater_context_t *context);

// The URL move from the old identity-service endpoints to the new ones, and
// the write of the old production (preprod 0) or pre-production (1) URLs.
// 0, 3 (a statement or a rewrite failed), 11 (the service did not start)
// or the database library's code (open, and the entry's lookup of the
// move). In the move the last rewrite that ran decides: a registration URL
// on no old endpoint is left alone and answers 3 unless the access-token
// URL then moves. A refused statement, a URL that could not be read and one
// that cannot take its new form roll the move back (3). The service is
// restarted only after a move that answers 0 and formed a new URL.
int update_kocmnsvc_db(ko_updater_context_t *context, const char *key, size_t key_length);
int update_kocmnsvc_db_test(ko_updater_context_t *context, const char *key, size_t key_length,
                            int preprod);

// The four identity-service base URLs of the build (https, no path).
struct ko_updater_endpoints_t {
  const char *old_prod;
  const char *old_preprod;
  const char *new_prod;
  const char *new_preprod;
};
const ko_updater_endpoints_t *ko_updater_endpoints();

// Builds the new URL: new_base followed by the path of stored (everything
// from the first '/' after the first "://"). 0; KO_ERROR_UNSUPPORTED_VALUE
// (8) when stored has no such path; KO_ERROR_BUFFER_CAPACITY (9) when the
// result does not fit in size bytes with its terminator (out is then empty).
int ko_updater_rebase_url(const char *stored, const char *new_base, char *out, size_t size);

#endif  // KO_APPS_KO_UPDATER_H
