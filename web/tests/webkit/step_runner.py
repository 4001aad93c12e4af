"""Scripted steps in a web view, one after another: each step's script, the check of what it
answered, and a picture of the view when the step names one."""
import json
import os

from gi.repository import GLib, WebKit2


def run_steps(view, steps, results, failures, on_end, shots=None, shot_file="{}.png",
              snapshot_options=WebKit2.SnapshotOptions.NONE, before=""):
    """Each step is (name, script body, check, picture or None[, then]); `then(view, value)` runs
    after a passed check. `before` goes ahead of every script. Ends with `on_end()`."""

    def run_step(index):
        if index == len(steps):
            on_end()
            return
        name, body, check, picture, *rest = steps[index]
        then = rest[0] if rest else None
        script = f"{before} const __result = await (async () => {{ {body} }})(); return JSON.stringify(__result);"

        def after_snapshot(view, result):
            try:
                view.get_snapshot_finish(result).write_to_png(os.path.join(shots, shot_file.format(picture)))
            except GLib.Error as error:
                failures.append(f"{name}: snapshot: {error.message}")
            run_step(index + 1)

        def done(view, result):
            try:
                value = json.loads(view.call_async_javascript_function_finish(result).to_string())
                ok = check(value)
            except (GLib.Error, ValueError) as error:
                value, ok = f"script error: {error}", False
            results.append((name, value, ok))
            if not ok:
                failures.append(name)
            elif then:
                then(view, value)
            if shots and picture:
                view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, snapshot_options, None, after_snapshot)
            else:
                run_step(index + 1)

        view.call_async_javascript_function(script, -1, None, None, None, None, done)

    run_step(0)
