"""Draws the soak's samples (soak.csv) over time: RSS (whole and anonymous), descriptors, threads."""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

rows = list(csv.DictReader(open(sys.argv[1])))
minutes = [int(r["seconds"]) / 60 for r in rows]
fig, axes = plt.subplots(3, 1, sharex=True, figsize=(8, 7))
for ax, key, label in zip(axes, ["rss_kib", "fds", "threads"],
                          ["RSS (MiB)", "open descriptors", "threads"]):
    values = [int(r[key]) / (1024 if key == "rss_kib" else 1) for r in rows]
    ax.plot(minutes, values, label="whole" if key == "rss_kib" else None)
    if key == "rss_kib" and "anon_kib" in rows[0]:
        ax.plot(minutes, [int(r["anon_kib"]) / 1024 for r in rows], label="anonymous (heap, stacks)")
    if key == "rss_kib" and "heap_size_kib" in rows[0]:
        ax.plot(minutes, [int(r["heap_size_kib"]) / 1024 for r in rows], "--",
                label="malloc heap, mapped")
        ax.plot(minutes, [int(r["heap_rss_kib"]) / 1024 for r in rows],
                label="malloc heap, resident")
    if key == "rss_kib":
        ax.legend(loc="center right", fontsize="small")
    ax.set_ylabel(label)
    ax.grid(True, alpha=0.3)
    if key == "rss_kib":
        ax.set_ylim(0, max(values) * 1.2)
    else:
        ax.set_ylim(0, max(values) + 5)
axes[0].set_title("zorvane-agent under churn (release build), sampled every 10 s")
axes[-1].set_xlabel("minutes")
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
