// The updater's run: the command line, the logger and its filter, the
// chosen option and the tear-down.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "apps/ko_updater/ko_updater.h"
#include "ko/ko_console_logger.h"
#include "ko/ko_file_logger.h"
#include "ko/ko_generic_log_filter.h"
#include "ko/ko_text_conversion.h"

namespace {

// The folder text given after "-logdir" is converted into an area of the
// platform's path limit.
constexpr size_t kLogDirSize = 260;

bool is_option(const char *text) {
  return std::strcmp(text, kKoUpdaterOptionMove) == 0 ||
         std::strcmp(text, kKoUpdaterOptionProd) == 0 ||
         std::strcmp(text, kKoUpdaterOptionPreprod) == 0;
}

// Hands back the program's own constant instead of the argv pointer, so args->option does not
// depend on the caller's argument array.
const char *option_literal(const char *text) {
  for (const char *option : {kKoUpdaterOptionMove, kKoUpdaterOptionProd, kKoUpdaterOptionPreprod})
    if (std::strcmp(text, option) == 0) return option;
  return nullptr;
}

// The log directory as UTF-8 on the heap; null when the text does not
// convert (the run then logs to the console).
char *copy_log_directory(const char *folder) {
  // The 260 bytes include the terminator, so the converted folder can have at most 259 bytes of
  // UTF-8.
  char converted[kLogDirSize] = {};
  if (ko_path_convert_ansi_char_to_utf8(converted, sizeof converted, folder) != 0 ||
      converted[0] == '\0')
    return nullptr;
  const size_t length = std::strlen(converted);
  char *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, converted, length + 1);
  return copy;
}

// The order matters: the crypto object may have been set up with the logger, so it goes before the
// logger, and the filter added to the logger goes after it. The context block is freed last;
// context->args belongs to the caller and is left alone.
void tear_down(ko_updater_context_t *context) {
  if (context->configurator != nullptr)
    context->configurator->methods->release(context->configurator);
  if (context->crypto != nullptr) {
    ko_crypto_deinitialize(context->crypto);
    ko_crypto_release(context->crypto);
  }
  if (context->logger != nullptr) ko_logger_dec_ref(context->logger);
  if (context->filter != nullptr) context->filter->methods->destroy(context->filter);
  std::free(context);
}

}  // namespace

// Answers 0 when there is an option to run, else 1. Each refusal comes before the folder is
// copied, so a refused command line leaves nothing to free. With three arguments the third is not
// looked at: the folder is read only when argc is 4 or more, and words after it are ignored.
int ko_updater_parse_arguments(int argc, char **argv, ko_updater_args_t *args) {
  if (args == nullptr) return 1;
  *args = ko_updater_args_t{};
  if (argc < 2 || argv == nullptr || argv[1] == nullptr || !is_option(argv[1])) return 1;
  if (argc >= 4) {
    if (argv[2] == nullptr || std::strcmp(argv[2], kKoUpdaterLogDirOption) != 0) return 1;
    if (argv[3] != nullptr) args->log_directory = copy_log_directory(argv[3]);
  }
  args->option = option_literal(argv[1]);
  args->agent_mode = 0;
  args->crypto_mode = 0;
  args->crypto_role = 1;
  return 0;
}

void ko_updater_free_arguments(ko_updater_args_t *args) {
  if (args == nullptr) return;
  std::free(args->log_directory);
  // Cleared so that a second call frees null, which does nothing.
  args->log_directory = nullptr;
}

int ko_updater_run(int argc, char **argv, const ko_updater_service_control_t *service) {
  (void)OpenSSL_version(OPENSSL_VERSION);

  ko_updater_args_t args{};
  // An unusable command line counts as nothing to do: the exit code is 0 and no logger is made.
  if (ko_updater_parse_arguments(argc, argv, &args) != 0) return 0;

  // Zeroed memory matters: the later steps and tear_down take a null member to mean not created
  // yet.
  auto *context = static_cast<ko_updater_context_t *>(std::calloc(1, sizeof(ko_updater_context_t)));
  if (context == nullptr) {
    ko_updater_free_arguments(&args);
    return KO_ERROR_NO_MEMORY;
  }
  context->args = &args;
  context->service = service;

  int exit_code = 0;
  if (args.log_directory != nullptr) {
    const int rc = ko_file_logger_create(args.log_directory, kKoUpdaterLogName,
                                         kKoUpdaterLogExtension, &context->logger);
    if (rc == KO_OK) {
      // Also read when the crypto context is set up, which gets the logger only if it writes to a
      // file.
      context->logging_to_file = 1;
      std::printf("Check log file at %s%s%s%s\n", args.log_directory, "\\", kKoUpdaterLogName,
                  kKoUpdaterLogExtension);
    } else {
      context->logger = nullptr;
      std::printf("file logger create failed, last error(%d). Creating console logger.\n", rc);
    }
  }
  // Reached with no logger both when no folder was given and when the file logger failed.
  if (context->logger == nullptr) {
    const int rc = ko_console_logger_create(&context->logger);
    if (rc != KO_OK) {
      context->logger = nullptr;
      std::printf("console logger create failed, last error(%d).\n", rc);
      std::printf("config context create failed.\n");
      exit_code = rc;
    }
  }
  if (context->logger != nullptr) {
    ko_generic_log_filter_create(context->logging_to_file ? "*.Trace" : "*.Info", &context->filter);
    // A filter that could not be made does not stop the run; the logger then works without it.
    if (context->filter != nullptr) ko_logger_add_filter(context->logger, context->filter);
    const int rc = ko_config_param_handle(context);
    if (rc != KO_OK) {
      std::printf("ko_updater operation failed with error <%d>", rc);
      exit_code = rc;
    }
  }
  std::fflush(stdout);

  // Comes before the arguments are freed, because context->args points at the local args.
  tear_down(context);
  ko_updater_free_arguments(&args);
  return exit_code;
}
