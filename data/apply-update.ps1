# Update helper of the Zelvane promo collector (Windows PowerShell 5.1).
# Saved as UTF-8 with a byte-order mark: Windows PowerShell 5.1 reads a file without one in the ANSI code page.
# Started by the program with -Job <job file>; waits for the program to end, installs the verified
# installer silently, checks the new executable with --update-health and writes
# updates\apply-result.json, then starts the window again (restart_viewer) or the collection that a
# scheduled run skipped (scheduled_after). A "<job>.cancel" file means the program gave up the hand-off.
# When the health check fails and the job names a rollback installer (the running version's, which
# the program verified under the channel key), that one is checked the same way and run again.
param([Parameter(Mandatory = $true)][string]$Job)

$ErrorActionPreference = 'Stop'
$Utf8 = New-Object System.Text.UTF8Encoding($false)

function Write-InOneStep([string]$Path, [string]$Text) {
    # Written beside the target and moved over it, so the program never reads half a file.
    $temporary = "$Path.$PID.tmp"
    [System.IO.File]::WriteAllText($temporary, $Text, $Utf8)
    if (Test-Path -LiteralPath $Path) {
        [System.IO.File]::Replace($temporary, $Path, $null)
    } else {
        [System.IO.File]::Move($temporary, $Path)
    }
}

function Test-Cancelled { Test-Path -LiteralPath "$Job.cancel" }

function Test-ParentRunning {
    # The process object taken at the start: a bare id could name another process once the
    # program has ended and Windows has given its id away.
    $null -ne $parent -and -not $parent.HasExited
}

function Test-FileLocked([string]$Path) {
    # A collection holds run.lock open for its whole run; the gate is ours while we install.
    if (-not (Test-Path -LiteralPath $Path)) { return $false }
    try {
        $stream = [System.IO.File]::Open($Path, 'Open', 'ReadWrite', 'None')
        $stream.Close()
        return $false
    } catch {
        return $true
    }
}

function Get-Sha256([System.IO.Stream]$Stream) {
    # The system's provider: the managed one refuses to run where FIPS mode is enforced.
    $sha256 = New-Object System.Security.Cryptography.SHA256CryptoServiceProvider
    try {
        ([System.BitConverter]::ToString($sha256.ComputeHash($Stream)) -replace '-', '').ToLowerInvariant()
    } finally {
        $sha256.Dispose()
    }
}

function Start-Literal([string]$Path, [string]$Arguments, [switch]$Hidden) {
    # The path is taken as it stands: Start-Process would read [ ] * ? in it as wildcards and could
    # start another file. The arguments are fixed texts and a checked version, never a path.
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Path
    $info.Arguments = $Arguments
    $info.UseShellExecute = $true
    $info.WorkingDirectory = [System.IO.Path]::GetDirectoryName($Path)
    if ($Hidden) { $info.WindowStyle = [System.Diagnostics.ProcessWindowStyle]::Hidden }
    [System.Diagnostics.Process]::Start($info)
}

function Wait-Exit([System.Diagnostics.Process]$Process) {
    # The progress window keeps answering while it waits.
    while (-not $Process.WaitForExit(200)) {
        if ($form) { [System.Windows.Forms.Application]::DoEvents() }
    }
    $Process.ExitCode
}

function Open-Checked([string]$Path, $Size, $Sha256) {
    # Checked again here: the file must still be the one the program verified. The stream stays
    # open, shared for reading only, until the installer has ended, so the file that runs is the one
    # hashed. Gives the open stream, or the failure code as text.
    try {
        $stream = [System.IO.File]::Open($Path, 'Open', 'Read', 'Read')
    } catch {
        return 'PACKAGE_UNAVAILABLE'
    }
    $failure = $null
    try {
        if ($stream.Length -ne [long]$Size) {
            $failure = 'PACKAGE_SIZE_MISMATCH'
        } elseif (-not ($Sha256 -is [string]) -or (Get-Sha256 $stream) -cne $Sha256) {
            $failure = 'PACKAGE_HASH_MISMATCH'
        }
    } catch {
        $failure = 'PACKAGE_UNAVAILABLE'
    }
    if ($failure) {
        $stream.Close()
        return $failure
    }
    $stream
}

function Invoke-Installer([string]$Path) {
    # NSIS's silent switch (ZelvaneSetup-<version>.exe is an NSIS installer).
    Wait-Exit (Start-Literal $Path '/S' -Hidden)
}

function Test-Health([string]$Executable, [string]$Version) {
    (Wait-Exit (Start-Literal $Executable "--update-health $Version" -Hidden)) -eq 0
}

if (Test-Cancelled) { exit 0 }
$jobData = [System.IO.File]::ReadAllText($Job, $Utf8) | ConvertFrom-Json
# The version goes onto a command line: only the program's own grammar is accepted.
if (-not ($jobData.version -is [string] -and $jobData.version -cmatch '^(0|[1-9]\d{0,5})(\.(0|[1-9]\d{0,5})){2}\z')) {
    exit 1
}
$parent = Get-Process -Id ([int]$jobData.parent_pid) -ErrorAction SilentlyContinue
if ($parent) {
    # Opens and keeps a handle now, while the id still names the program.
    try { $null = $parent.Handle } catch { $parent = $null }
}
$updates = Join-Path $jobData.home 'updates'
$state = Join-Path $jobData.home 'state'
$resultPath = Join-Path $updates 'apply-result.json'

function Write-Result([string]$Status, [string]$Code, $Rollback) {
    $result = [ordered]@{
        status  = $Status
        version = $jobData.version
        at      = ([DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds() / 1000.0)
    }
    if ($Code) { $result.code = $Code }
    if ($Rollback) {
        foreach ($key in $Rollback.Keys) { $result[$key] = $Rollback[$key] }
    }
    Write-InOneStep $resultPath (ConvertTo-Json $result -Compress)
}

function Invoke-Rollback {
    # Only the installer that the job names: nothing else in the folder is trusted now.
    $outcome = [ordered]@{ rollback_ran = $false }
    $previous = $jobData.rollback
    if ($null -eq $previous) { return $outcome }
    $outcome.rollback_version = [string]$previous.version
    $opened = $null
    try {
        $opened = Open-Checked ([string]$previous.installer) $previous.size $previous.sha256
        if ($opened -is [string]) {
            $outcome.rollback_status = 'failed'
            $outcome.rollback_code = $opened
            $opened = $null
        } else {
            Set-Progress '이전 버전으로 되돌리고 있습니다…'
            $outcome.rollback_ran = $true
            if ((Invoke-Installer ([string]$previous.installer)) -eq 0) {
                $outcome.rollback_status = 'installed'
            } else {
                $outcome.rollback_status = 'failed'
                $outcome.rollback_code = 'INSTALLER_FAILED'
            }
        }
    } catch {
        $outcome.rollback_status = 'failed'
        $outcome.rollback_code = 'INSTALL_FAILED'
    } finally {
        if ($opened) { $opened.Close() }
    }
    $outcome
}

$form = $null
$label = $null
if ($jobData.show_progress) {
    Add-Type -AssemblyName System.Windows.Forms
    $form = New-Object System.Windows.Forms.Form
    $form.Text = 'Zelvane 업데이트'
    $form.Width = 420
    $form.Height = 140
    $form.FormBorderStyle = 'FixedDialog'
    $form.StartPosition = 'CenterScreen'
    $form.ControlBox = $false
    $form.TopMost = $true
    $label = New-Object System.Windows.Forms.Label
    $label.Dock = 'Fill'
    $label.TextAlign = 'MiddleCenter'
    $label.Text = '업데이트를 준비하고 있습니다…'
    $form.Controls.Add($label)
    if ($null -ne $jobData.owner_window) {
        $owner = New-Object System.Windows.Forms.NativeWindow
        $owner.AssignHandle([IntPtr][long]$jobData.owner_window)
        $form.Show($owner)
    } else {
        $form.Show()
    }
    [System.Windows.Forms.Application]::DoEvents()

    $marker = [ordered]@{
        status         = 'ready'
        pid            = $PID
        version        = $jobData.version
        window_shown   = $form.Visible
        parent_running = (Test-ParentRunning)
        topmost        = $form.TopMost
    }
    Write-InOneStep "$Job.ready.json" (ConvertTo-Json $marker -Compress)
}

function Set-Progress([string]$Text) {
    if ($label) {
        $label.Text = $Text
        [System.Windows.Forms.Application]::DoEvents()
    }
}

function Wait-Step([scriptblock]$Until) {
    while (-not (& $Until)) {
        if (Test-Cancelled) {
            if ($form) { $form.Close() }
            exit 0
        }
        if ($form) { [System.Windows.Forms.Application]::DoEvents() }
        Start-Sleep -Milliseconds 200
    }
}

Wait-Step { -not (Test-ParentRunning) }
Set-Progress '수집이 끝나기를 기다리고 있습니다…'
Wait-Step { -not (Test-FileLocked (Join-Path $state 'run.lock')) }
if (Test-Cancelled) { exit 0 }

$code = $null
$gate = $null
$package = $null
$rollback = $null
try {
    [System.IO.Directory]::CreateDirectory($state) | Out-Null
    # Held without sharing while files are replaced: a copy that starts now is refused its lease.
    $gate = [System.IO.File]::Open((Join-Path $state 'update-gate.lock'), 'OpenOrCreate', 'ReadWrite', 'None')

    $package = Open-Checked ([string]$jobData.installer) $jobData.size $jobData.sha256
    if ($package -is [string]) {
        $code = $package
        $package = $null
    } else {
        Set-Progress '새 버전을 설치하고 있습니다…'
        if ((Invoke-Installer $jobData.installer) -ne 0) {
            $code = 'INSTALLER_FAILED'
        } elseif (-not (Test-Health $jobData.executable $jobData.version)) {
            $code = 'HEALTH_CHECK_FAILED'
            $package.Close()
            $package = $null
            $rollback = Invoke-Rollback
        }
    }
} catch {
    $code = 'INSTALL_FAILED'
} finally {
    if ($package) { $package.Close() }
    if ($gate) { $gate.Close() }
}

if ($code) { Write-Result 'failed' $code $rollback } else { Write-Result 'installed' $null $null }
if ($form) { $form.Close() }

if ($jobData.restart_viewer) {
    Start-Literal $jobData.executable '' | Out-Null
}
if ($jobData.scheduled_after) {
    # The collection that the scheduled run skipped for the hand-off.
    Start-Literal $jobData.executable '--scheduled' -Hidden | Out-Null
}
exit 0
