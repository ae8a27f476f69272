#!/bin/sh
# Run inside the container: prints a line every second.
i=0
while true; do i=$((i + 1)); echo "hello from the bundle, line $i"; sleep 1; done
