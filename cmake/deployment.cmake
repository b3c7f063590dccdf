# Names of the network and of the outside services. The defaults are reserved
# example names so that no default build talks to a stranger's server; a
# deployment build sets its own with -D.
set(TOLVEX_SEED_HOST "seed.tolvex.example" CACHE STRING "Built-in seed node host name")
set(TOLVEX_WEB_DOMAIN "tolvex.example" CACHE STRING "The network's web domain")
set(TOLVEX_RELEASE_HOST "releases.tolvex.example" CACHE STRING "Release site host")
set(TOLVEX_RELEASE_BINARY_SHA256 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    CACHE STRING "SHA-256 of the released node program, named in the built-in release manifest")
set(TOLVEX_NOREPLY_MAILBOX "no-reply@tolvex.example" CACHE STRING "Sender of verification mail")
set(TOLVEX_MODEL_HUB_HOST "huggingface.co" CACHE STRING "Model hub host")
set(TOLVEX_DICTIONARY_HOST "api.dictionaryapi.dev" CACHE STRING "Dictionary API host")
set(TOLVEX_ENCYCLOPEDIA_HOST "en.wikipedia.org" CACHE STRING "Encyclopedia host")
set(TOLVEX_PREPRINT_HOST "export.arxiv.org" CACHE STRING "Preprint archive host")
set(TOLVEX_SMTP_MAIN_HOST "smtp.zoho.com" CACHE STRING "Mail provider main SMTP host")
set(TOLVEX_SMTP_REGIONAL_HOST "smtp.zoho.in" CACHE STRING "Mail provider regional SMTP host")
set(TOLVEX_SMTP_REGIONAL_DOMAIN "zoho.in" CACHE STRING "Mail provider regional domain")
set(TOLVEX_RECOVERY_SALT "tlvxsalt" CACHE STRING "8 lower-case letters appended to recovery phrases")
configure_file(${PROJECT_SOURCE_DIR}/src/common/deployment.hpp.in
               ${PROJECT_BINARY_DIR}/generated/common/deployment.hpp @ONLY)
