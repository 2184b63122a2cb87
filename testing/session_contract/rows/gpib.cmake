# No GPIB row. The GPIB driver double (testing/gpibdrv) answers a synchronous
# read of a device with nothing to say at once with a timeout, without
# waiting the session's timeout, and GpibLink's viTerminate ends only
# asynchronous jobs, as GPIB drivers do: the cases "a read times out" (it
# must take the timeout) and "viTerminate ends a blocked read" cannot pass
# against it, and a row may not skip them. carriols/gpib/tests covers the
# GPIB sessions against the double instead.
