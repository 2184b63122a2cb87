# Sourced by bench/run_bench.sh: the GPIB driver double where the carriol
# looks for the driver, with one listener at address 5.
mkdir -p /Library/Frameworks
cp "$build/testing/doubles/gpib-driver/QV4882.so" /Library/Frameworks/QV4882.so
export QV_GPIBSIM_LISTENERS=0:5
