#pragma once

#include <string>
#include <vector>

namespace Kor::Sorn {

// The record of a change: what it holds, how it is named, when it stands, and by what rule a
// record left by a change that was cut short is put back, set aside or refused. The other files
// of this folder do one part of it each and refer here.
//
// What a record is for. An edit of a project changes several files (scans, the project file,
// undo copies); a crash between two of those steps would leave the project half changed. Before
// the change touches a file, the record gives that file a second name (a hard link; the project
// file a copy, below) in the record's folder, "Change" in the project's change directory
// (ChangeJournal). Links are directory entries only: they need no data space, and file systems
// that journal their metadata keep them in the order they were made, so the record stands before
// the first change does, and no file that the change replaces is gone while the record holds a
// name of it. On a file system without hard links the file is copied instead, with its time of
// modification. The folder lies on the file system of every file that it records and stays
// between changes, holding no more than a spare copy of the project file (below), so that a later
// change needs no space to start.
//
// What a record holds. Everything lies in the names of its entries (ChangeRecordNames.h):
//   K  a second name of the file that a place held before the change, with that file's mark,
//   A  a place where there was no file, where the change may make one,
//   W  a second name of a file that the change is about to put in a place, with its mark: every
//      change that puts a new file in a recorded place says so first (ChangeJournal::Replacing),
//   X  the inode numbers that the files of a named set of exchanges (a scan and its undo copy,
//      named once when the copies are made, ChangeJournal::NameExchanges) held before the whole
//      set was exchanged: one entry for an undo of many scans; the pairs' names in the set's
//      folder ("Exchanges-<n>") carry the marks of both files of each pair.
// A file's mark is its inode number, size and time of modification. The first entry (0) keeps the
// project file, the file that tells the project's folder from another one, in a copy with its
// time, as it is small, so that the file written over in place (cat >, cp onto it) before the
// change replaces it leaves the record what the file held. A change that stands leaves that copy
// beside the entries as a spare ("Keeping~<mark>"), in place of an earlier one, and the next
// change whose project file bears the same mark and the same digest keeps a second name of the
// spare instead of a new copy (ChangeJournal): the mark rules a spare out cheaply, the bytes
// decide. Where the disk has no free block for a copy the entry is a second name of the project
// file itself, which a change of renames alone then still runs with, and so it is in records of
// earlier versions. A file's mark carries the digest of its bytes too (ContentDigest.h) where the
// record holds neither a second name nor a copy of the file to read its bytes from, and where its
// second name is the very file that the user may write over in place: the files that K and W
// entries name, and the project file. Digests are taken when the record learns of the files: of
// both files of each pair when a change names a set of exchanges (when a smoothing makes its undo
// copies, say, not when it is undone), and of the file that an entry keeps or names. Every name
// carries a check of itself, so that an entry renamed by a file manager is never read as one that
// the change made. Paths are relative to the workspace root, so a record reads the same however the
// root is spelt, and a record reaches no file outside its scope (ChangeScope).
//
// When a record stands. From its first entry until Commit removes that entry, in one step; the
// other entries go after it. A record that stands and whose change is not running any more was
// cut short: by a crash, or by a failure that could not be taken back. Start-up, opening the
// project, closing it, the next edit and every task that reads the project by its index put such
// a record back first (ChangeJournal::PutBackLeft), so that nothing reads a project half changed.
//
// The rule for a record that was cut short (ChangeJudgement.h judges it, ChangePutBack.h puts it
// back):
//   - Nothing on the way to it is followed through a symbolic link, from the workspace root down
//     to the record's folder, the folders of its exchanges and their spare name, and to every place
//     that it names (RecordFolder.h): each step acts in folders that the judging and putting back
//     opened themselves, so that a link swapped in at any moment is never followed either. A link
//     refuses the project, naming the link, and nothing behind it is read, changed or deleted. A
//     temporary area or projects folder that is a link is named as such; one that is a file holds
//     no record.
//   - A record that cannot be read (another user's, a failing disk) is never taken for none: the
//     project is refused with the cause.
//   - A record whose project folder is gone, with no entry of its name left in the projects
//     folder, is deleted. A project folder that cannot be seen (a link in its place, as a folder
//     moved to another disk and linked back leaves it, a file, a folder that cannot be read, a
//     projects folder that is missing) keeps its record, and the project is refused with the cause.
//   - A record that is not whole (an entry renamed since, a kept file emptied, cut or unreadable,
//     the folder of a set of exchanges gone) refuses the project, naming the entry. A kept entry
//     that no longer holds what it kept while its file has another name (a file written over in
//     place, then moved out of the project as a refusal asks) is that file's: it proves and gives
//     nothing, and its file stays where it is.
//   - Each place in the project that the record names is judged. A place that holds nothing fits.
//     A file in it is judged by these steps in turn, and the first that tells decides:
//       1. the very file that an entry holds (its inode): the change's own, unless it was written
//          over in place since, to another size or to bytes of another digest than the record took
//          (records of earlier versions took none and know it by its size alone). Such a file that
//          the change wrote is one that it did not know: the user's bytes would go with it. Such a
//          file that the change found, before it replaced it, left the record nothing of what it
//          held: it is one that the change did not know where the record holds a file that the
//          change wrote for the place and that proves itself by its digest, which the place gets
//          once the user's file is moved out; else it is all there is of the place, and stays as
//          it is, with a warning;
//       2. a mark of a file that the record knows, to the nanosecond on a clock finer than
//          microseconds, borne by a file that holds that file's bytes too (by its digest, or the
//          bytes that the record holds; by the mark alone only where it knows neither, as pairs of
//          earlier versions): the change's own. A time set back (touch -r) proves nothing;
//       3. the bytes that the record holds of a file of this place, whatever the file's times and
//          inode number (touched, saved again, copied without times), or of one of another place
//          whose mark it bears;
//       4. the digest of a file that the record knows, whatever the file's times and inode number;
//       5. only for a file that the record knows neither by bytes nor by a digest (pairs of records
//          of earlier versions): its mark on a coarser clock, or a microsecond off as a copier that
//          sets the time from seconds in floating point leaves it.
//     A file that none of them tells is one that the change did not know. Where the record holds
//     the bytes or a digest of a file, those decide: a file of the same size whose time was cut to
//     the step of a coarser clock is never taken by that time alone. Places where there was no
//     file, and places beside the project (undo copies in the temporary area), are not judged.
//   - Every place fits: the record is put back. Every kept file gets its place back through a
//     second name (a place whose kept entry holds nothing of it any more, the file that the change
//     wrote for it, where one proves itself, else nothing) and every entry goes, entry 0 last, so
//     that a put-back that is itself cut short is judged again and goes on from where it stopped.
//     Which file of an exchanged pair each name holds is told by the inode numbers, by the marks in
//     a copy, and by the digests where times were lost. A file whose own folder is gone (a scan
//     folder deleted by hand) is passed over with a warning; a file moved out of its place gets its
//     first state back from its pair's copy.
//   - Some place holds a file that the change did not know and no place proves the project the
//     record's own (by steps 1 or 2, or by the project file's bytes at step 3): the
//     folder is another project put in its place, and the record's directory is set aside whole
//     as "Set-aside-Project-<n>-<k>" beside it, with a warning, never put back.
//   - Otherwise (a file the user put in a named place since the crash): the project is refused
//     with a sentence naming that file and asking to move it out of the project's folder, and the
//     record stays, so that neither the user's file nor the project's state is lost. Once the file
//     is moved away, the record is put back.
//   - Records that earlier versions left, without checks, are judged by their earlier rule: the
//     project file's mark named by their first entry, or their folder's identity.
// A refused project stays refused by every task that reads or changes it by its index, until the
// cause is mended; it can be removed, but for one whose folder lies behind a link: removing the
// link would leave the folder, and deleting its record would leave it half changed, so the removal
// is refused, naming the link, until the folder is back in its place. A name in the record's
// folder that is no entry is another program's or the user's: it stays where it is, with a
// warning.

// Where the files of a change lie: the workspace root, and the folders below it (full paths) that
// the change is confined to. A record names files inside them alone, and putting back reaches no
// file outside them, whatever names another program, or an archive, put into a record's folder.
struct ChangeScope {
    std::string root;
    std::vector<std::string> folders;
    // The folder that the change belongs to, named by its record; none when empty.
    std::string owner;
    // The file in the owner that tells it from another folder put in its place (the project file).
    std::string identity;
};

} // namespace Kor::Sorn
