# Sourced by bench/run_bench.sh: the benchmark serves the instrument itself,
# on the configured port.
cat > /Library/Preferences/QVvisa/visaconf.ini <<'INI'
[TCPIP-RSRCS]
NumOfResources=1
Name0=TCPIP0::127.0.0.1::5025::SOCKET
Enabled0=1
INI
