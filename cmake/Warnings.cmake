add_library(quenvar_warnings INTERFACE)
target_compile_options(quenvar_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers)
