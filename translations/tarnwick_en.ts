<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>CentralLink</name>
    <message numerus="yes">
        <source>%n row(s) waiting</source>
        <translation>
            <numerusform>%n row waiting</numerusform>
            <numerusform>%n rows waiting</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n value(s) sent empty (not valid for their column)</source>
        <translation>
            <numerusform>%n value sent empty (not valid for its column)</numerusform>
            <numerusform>%n values sent empty (not valid for their column)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Server: %n record(s) not confirmed by a standby (synchronous standby missing?)</source>
        <translation>
            <numerusform>Server: %n record not confirmed by a standby (synchronous standby missing?)</numerusform>
            <numerusform>Server: %n records not confirmed by a standby (synchronous standby missing?)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Server lost %n record(s) already sent; sending them again</source>
        <translation>
            <numerusform>Server lost %n record already sent; sending it again</numerusform>
            <numerusform>Server lost %n records already sent; sending them again</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) the server lost were deleted here and cannot be sent again</source>
        <translation>
            <numerusform>%n record the server lost was deleted here and cannot be sent again</numerusform>
            <numerusform>%n records the server lost were deleted here and cannot be sent again</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) waiting for a usable server setting</source>
        <translation>
            <numerusform>%n record waiting for a usable server setting</numerusform>
            <numerusform>%n records waiting for a usable server setting</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RecordExport</name>
    <message numerus="yes">
        <source>%n record(s) without a valid time of reception were left out of the range; an export of all records includes them.</source>
        <translation>
            <numerusform>%n record without a valid time of reception was left out of the range; an export of all records includes it.</numerusform>
            <numerusform>%n records without a valid time of reception were left out of the range; an export of all records includes them.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>SettingsFile</name>
    <message numerus="yes">
        <source>%n more line(s) not used</source>
        <translation>
            <numerusform>%n more line not used</numerusform>
            <numerusform>%n more lines not used</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>tarnwick.ini: %n line(s) are not used</source>
        <translation>
            <numerusform>tarnwick.ini: %n line is not used</numerusform>
            <numerusform>tarnwick.ini: %n lines are not used</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>StatusLine</name>
    <message numerus="yes">
        <source>%n record(s) waiting to be saved</source>
        <translation>
            <numerusform>%n record waiting to be saved</numerusform>
            <numerusform>%n records waiting to be saved</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) waiting to be saved: %1 (retrying)</source>
        <translation>
            <numerusform>%n record waiting to be saved: %1 (retrying)</numerusform>
            <numerusform>%n records waiting to be saved: %1 (retrying)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) refused by the table and not saved (%1)</source>
        <translation>
            <numerusform>%n record refused by the table and not saved (%1)</numerusform>
            <numerusform>%n records refused by the table and not saved (%1)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saving %n record(s)…</source>
        <translation>
            <numerusform>Saving %n record…</numerusform>
            <numerusform>Saving %n records…</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) saved at the last exit were added</source>
        <translation>
            <numerusform>%n record saved at the last exit was added</numerusform>
            <numerusform>%n records saved at the last exit were added</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) refused by the table and not saved</source>
        <translation>
            <numerusform>%n record refused by the table and not saved</numerusform>
            <numerusform>%n records refused by the table and not saved</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) waiting: %1</source>
        <translation>
            <numerusform>%n record waiting: %1</numerusform>
            <numerusform>%n records waiting: %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Server lost %n record(s); sending them again</source>
        <translation>
            <numerusform>Server lost %n record; sending it again</numerusform>
            <numerusform>Server lost %n records; sending them again</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Server had lost %n record(s); they were sent again</source>
        <translation>
            <numerusform>Server had lost %n record; it was sent again</numerusform>
            <numerusform>Server had lost %n records; they were sent again</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>tarnwick::PortWatch</name>
    <message numerus="yes">
        <source>%n port(s) without a number: Com 1 to Com 4 are taken</source>
        <translation>
            <numerusform>%n port without a number: Com 1 to Com 4 are taken</numerusform>
            <numerusform>%n ports without a number: Com 1 to Com 4 are taken</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>tarnwick::Station</name>
    <message numerus="yes">
        <source>%n record(s) could not be saved in %1; they are kept in %2 and are added to it at the next start.</source>
        <translation>
            <numerusform>%n record could not be saved in %1; it is kept in %2 and is added to it at the next start.</numerusform>
            <numerusform>%n records could not be saved in %1; they are kept in %2 and are added to it at the next start.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) could be saved nowhere and are lost: %1</source>
        <translation>
            <numerusform>%n record could be saved nowhere and is lost: %1</numerusform>
            <numerusform>%n records could be saved nowhere and are lost: %1</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>tarnwick::Tarnwick</name>
    <message numerus="yes">
        <source>%n row(s) copied.</source>
        <translation>
            <numerusform>%n row copied.</numerusform>
            <numerusform>%n rows copied.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Delete all %n record(s)?</source>
        <translation>
            <numerusform>Delete the %n record?</numerusform>
            <numerusform>Delete all %n records?</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>tarnwick::TrendWindow</name>
    <message numerus="yes">
        <source>%n record(s) in range, %1 FAIL: too many to mark one by one, shown as a band.</source>
        <translation>
            <numerusform>%n record in range, %1 FAIL: too many to mark one by one, shown as a band.</numerusform>
            <numerusform>%n records in range, %1 FAIL: too many to mark one by one, shown as a band.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) in range.</source>
        <translation>
            <numerusform>%n record in range.</numerusform>
            <numerusform>%n records in range.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) without a valid time of reception are not drawn.</source>
        <translation>
            <numerusform>%n record without a valid time of reception is not drawn.</numerusform>
            <numerusform>%n records without a valid time of reception are not drawn.</numerusform>
        </translation>
    </message>
</context>
</TS>
