"""The guided session: its recordings and state kept across runs, the prompts in turn with one
outcome for each way a prompt can end, and the adapted profile compared and installed."""
import contextlib
import itertools
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time

from .adaptation import ADAPT_STAGES, adapt, min_aligned, need_tools
from .checks import recording_problem, word_errors
from .files import EnrolError, install, private_folder, read_prompts, reason, write_private
from .recorder import decode, failure_sentence, probe_microphone, profile_path, seconds
from .screen import listen, single_keys

class Session:
    """The recordings of the session under way and where it stands, kept across runs."""

    # A saved state larger than this is not one that the session wrote.
    STATE_LIMIT = 65536

    def __init__(self, folder, total):
        self.folder = private_folder(folder)
        self.total = total
        self.position = 0  # index of the next prompt to ask for
        self.skipped = set()
        self.set_aside = None  # where a damaged saved state was moved, when it was
        self.load()

    @property
    def state(self):
        return self.folder / "session.json"

    def load(self):
        """Carries on from the saved state. A state for another number of prompts is left out; one
        that cannot be read as the session wrote it is set aside, and the session starts again
        (the recordings are kept)."""
        if not os.path.lexists(self.state):
            return
        saved = None
        with contextlib.suppress(OSError, ValueError, RecursionError, MemoryError):
            if self.state.is_file() and self.state.stat().st_size <= self.STATE_LIMIT:
                saved = json.loads(self.state.read_text(encoding="utf-8"))
        prompts = saved.get("prompts") if isinstance(saved, dict) else None
        if type(prompts) is int and prompts != self.total:
            return  # a session of another length of the prompt list: it starts afresh
        if prompts == self.total and self.valid(saved):
            self.position = saved.get("position", 0)
            self.skipped = set(saved.get("skipped", []))
            return
        stamp = time.strftime("%Y%m%d-%H%M%S")
        self.set_aside = self.folder / f"session-damaged-{stamp}.json"
        for n in itertools.count(2):
            if not os.path.lexists(self.set_aside):
                break
            self.set_aside = self.folder / f"session-damaged-{stamp}-{n}.json"
        try:
            os.rename(self.state, self.set_aside)
        except OSError as e:
            raise EnrolError(f"The saved state of the last session, {self.state}, is damaged and "
                             f"cannot be set aside: {reason(e)}") from e

    def valid(self, saved):
        """The saved position and skipped prompts are those of this list of prompts."""
        def count(value, low, high):
            return type(value) is int and low <= value <= high

        skipped = saved.get("skipped", [])
        return count(saved.get("position", 0), 0, self.total) and isinstance(skipped, list) \
            and all(count(n, 1, self.total) for n in skipped)

    def recording(self, number):
        return self.folder / f"{number:02d}.wav"

    def take(self, number):
        return self.folder / f"{number:02d}.take.wav"

    def recorded(self):
        return {n: self.recording(n) for n in range(1, self.total + 1)
                if self.recording(n).is_file()}

    def save(self):
        state = {"prompts": self.total, "position": self.position,
                 "skipped": sorted(self.skipped)}
        write_private(self.state, json.dumps(state).encode())


class GuidedSession:
    """The prompts in turn, one recording each, with one method for each way a prompt can end.
    Each method leaves `session.position` at the next prompt to ask for and the state saved."""

    def __init__(self, console, session, prompts):
        self.console, self.session, self.prompts = console, session, prompts
        self.total = len(prompts)
        self.needed = min_aligned(self.total)
        self.second_pass = False  # the skipped prompts come again
        self.refused = {}  # prompt number: recordings of it refused in this run

    def run(self):
        """Asks for the prompts until enough are recorded (True) or the speaker quits (False)."""
        while (number := self.next_prompt()) is not None:
            self.console.print()
            self.console.print(f"[bold cyan]prompt {number} of {self.total}[/]")
            self.console.print(f"    [bold]{self.prompts[number - 1]}[/]")
            outcome = listen(self.console, self.session.take(number))
            if outcome[0] == "key":
                if outcome[1] == "q":
                    self.quit(number)
                    return False
                {"s": self.skip, "r": self.redo}[outcome[1]](number)
            elif outcome[0] == "failed" and outcome[1] == "no-speech":
                self.heard_nothing(number)
            elif outcome[0] == "failed":
                self.failed(outcome[1], outcome[2])
            else:
                take = self.session.take(number)
                problem = recording_problem(take, self.prompts[number - 1], *outcome[1:])
                if problem:
                    self.refuse(number, problem)
                else:
                    self.accept(number)
        return True

    def next_prompt(self):
        """The number of the prompt to ask for; None once enough of them are recorded."""
        session = self.session
        while True:
            if session.position >= self.total:
                recorded = session.recorded()
                if len(recorded) >= self.needed:
                    return None
                self.console.print(f"{len(recorded)} of the {self.total} prompts are recorded; at "
                                   f"least {self.needed} are needed, so the skipped ones come "
                                   "again.")
                session.position = min(set(range(1, self.total + 1)) - set(recorded)) - 1
                self.second_pass = True
            number = session.position + 1
            if not (self.second_pass and session.recording(number).is_file()):
                return number
            session.position += 1

    def quit(self, number):
        self.session.save()
        self.console.print(f"Stopped at prompt {number} of {self.total}, with "
                           f"{len(self.session.recorded())} recorded. Run speech-enrol again to "
                           "carry on from here.")

    def skip(self, number):
        self.session.skipped.add(number)
        self.session.position += 1
        self.session.save()
        self.console.print(f"Skipped prompt {number}.")

    def redo(self, number):
        self.session.position = max(self.session.position - 1, 0)
        self.session.save()
        self.console.print(f"Once more: prompt {self.session.position + 1}.")

    def heard_nothing(self, number):
        self.console.print(f"[yellow]I heard nothing within {seconds('wait'):g} seconds.[/] "
                           "Read the prompt when you are ready, or press s to skip it.")

    def failed(self, reason, description):
        """The recorder could not go on: the session ends, kept for the next start. Its own
        sentence is the one to give, even when the state cannot be saved either (a full disk)."""
        with contextlib.suppress(EnrolError):
            self.session.save()
        raise EnrolError(failure_sentence(reason, description))

    def refuse(self, number, problem):
        self.session.take(number).unlink(missing_ok=True)
        self.refused[number] = self.refused.get(number, 0) + 1
        hint = " (or press s to skip it)" if self.refused[number] >= 2 else ""
        self.console.print(f"[yellow]{problem}[/] Please read prompt {number} again{hint}.")

    def accept(self, number):
        session = self.session
        os.replace(session.take(number), session.recording(number))
        session.skipped.discard(number)
        session.position += 1
        session.save()
        self.console.print(f"[green]✓[/] prompt {number} recorded.")


def guided_session(share, out, keep, count):
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        raise EnrolError("The guided session needs an interactive terminal; to enrol from "
                         "recordings made elsewhere, use --recordings DIR")
    try:
        from rich.console import Console
    except ImportError as e:
        raise EnrolError("The guided session needs python3-rich: apt-get install python3-rich") \
            from e
    need_tools()
    prompts = read_prompts(share)[:count] if count else read_prompts(share)
    total = len(prompts)
    probe_microphone()
    console = Console(highlight=False)
    data = private_folder(profile_path().parent)
    if out.is_dir():
        raise EnrolError(f"{out} is a folder; the voice profile needs the name of a file")
    session = Session(data / "enrolment", total)
    recorded = session.recorded()

    console.print("[bold]Voice enrolment[/]: read each prompt aloud once the meter shows that I "
                  "am listening. Recording starts when you speak and stops when you pause.")
    console.print("Keys: [bold]r[/] redo the last prompt, [bold]s[/] skip this one, "
                  "[bold]q[/] quit (the next start carries on where you stopped).")
    if session.set_aside:
        console.print(f"[yellow]The saved state of the last session was damaged; it is set aside "
                      f"as {session.set_aside}, and the session starts again from the first "
                      "prompt; its recordings are kept.[/]")
    elif session.position >= total:
        console.print(f"Carrying on: {len(recorded)} of the {total} prompts are recorded.")
    elif session.position or recorded:
        console.print(f"Carrying on from prompt {session.position + 1} of {total}: "
                      f"{len(recorded)} recorded so far.")
    with single_keys():
        started = time.monotonic()
        if not GuidedSession(console, session, prompts).run():
            return 0
        console.print(f"\nAll prompts done in {time.monotonic() - started:.0f} s.")

    recorded = session.recorded()
    return adapt_and_install(console, session, recorded, prompts, share, out, keep, data)


def adapt_and_install(console, session, recorded, prompts, share, out, keep, data):
    from rich.progress import BarColumn, Progress, SpinnerColumn, TextColumn

    console.print(f"Adapting the recogniser to your voice from {len(recorded)} recordings:")
    stages = ADAPT_STAGES + ("Comparing the stock model and your profile on your recordings",)
    with tempfile.TemporaryDirectory(prefix="speech-enrol.") as tmp:
        work = pathlib.Path(tmp)
        with Progress(SpinnerColumn(), TextColumn("{task.description}"), BarColumn(),
                      TextColumn("{task.completed}/{task.total}"), console=console,
                      transient=True) as progress:
            task = progress.add_task(stages[0], total=len(stages))
            clock = {"name": None, "at": time.monotonic()}

            def stage(name):
                if clock["name"]:
                    progress.console.print(f"[green]✓[/] {clock['name']} "
                                           f"({time.monotonic() - clock['at']:.1f} s)")
                    progress.advance(task)
                clock["name"], clock["at"] = name, time.monotonic()
                progress.update(task, description=name)

            aligned, means = adapt(recorded, prompts, share, work, stage)
            stage(stages[-1])
            numbers = sorted(recorded)
            files = [recorded[n] for n in numbers]
            words = sum(len(prompts[n - 1].split()) for n in numbers)
            stock = sum(word_errors(prompts[n - 1], heard)
                        for n, heard in zip(numbers, decode(files)))
            adapted = sum(word_errors(prompts[n - 1], heard)
                          for n, heard in zip(numbers, decode(files, means)))
            stage(None)
        stock_rate, adapted_rate = stock / words, adapted / words
        console.print(f"{aligned} of the {len(recorded)} recordings matched their prompts.")
        if adapted > stock:
            raise EnrolError(f"The adapted model recognises your recordings worse than the stock "
                             f"one ({adapted_rate:.1%} of the words wrong against "
                             f"{stock_rate:.1%}); the voice profile was not installed")
        better = (f"{(stock - adapted) / stock:.0%} fewer errors" if stock
                  else "both without errors")
        console.print(f"On your own recordings the stock model got {stock_rate:.1%} of the words "
                      f"wrong, and your voice profile {adapted_rate:.1%}: {better}.")
        install(means, out)
    console.print(f"[green]✓[/] Voice profile installed at {out}; speech-transcriber uses it "
                  "from its next start.")
    if keep:
        kept = data / time.strftime("recordings-%Y%m%d-%H%M%S")
        (session.folder / "session.json").unlink(missing_ok=True)
        os.rename(session.folder, kept)
        console.print(f"Your recordings are kept in {kept}.")
    else:
        shutil.rmtree(session.folder)
        console.print("Your recordings have been deleted.")
    return 0
