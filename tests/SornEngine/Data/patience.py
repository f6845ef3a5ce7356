"""The bound of a wait that must succeed, as tests/Support/Patience.h gives it to the C++ tests: no
loaded machine, sanitizer build or not, comes near it, so only a hang fails such a wait."""

PATIENT_SECONDS = 300
