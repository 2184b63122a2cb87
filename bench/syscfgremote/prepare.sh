# Sourced by run_bench.sh: the HTTP client shim loads the TLS bootstrap and
# the curl library by name, from the build tree as the tests do.
export LD_LIBRARY_PATH="$build/tls:$build/shared/qvcurl${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
