<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1">
<context>
    <name>global</name>
    <message>
        <source>Port</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Out of space</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Repair</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Filename and filename extension</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The selected folder is read-only. Please choose a folder that you can write to.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Change, repair or remove [ProductName]</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SSL Certificate Verification Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Replaces missing or damaged files of [ProductName].</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your local disk space is full.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Folders that are no longer selected will stop syncing. Do you want to continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Filter settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot connect to the NAS because of a system error. Please try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Version mismatch</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Kestrova Tessary</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Available storage for Tessary on NAS under 2GB, please remove the files on your NAS and restart Tessary services.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The largest number of shared folders that can be synced has been reached.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[ProductName] could not be installed because of an error.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Syncing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid port number.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Locally deleted files will be removed from your NAS</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open Tessary folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sharing %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connected successfully.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Ready to install [ProductName]</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Folder Path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SSL Certificate Warning</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Checking username and password...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>WAN</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Continue</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Options</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sync files and folders with the prefix %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You have selected a folder on a network file system. Some of the files will not be synced to your Tovrane.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Use SSL</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your user quota limit reached.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server shared folder is unmounted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show desktop notifications for file events</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Resume</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Shared folders</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please wait while [ProductName] is being set up. This may take a few minutes.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File filter</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The shared folder is not mounted on the NAS.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connection type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Folder-Based Selective Sync</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Read only</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NAS package out of date</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Get sharing link</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>After deleting, a full re-sync might be required if you wish to link again. Are you sure you want to delete this task?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Read-only folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>An error occurred (error code: %1). Please contact Kestrova Online Support for help.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy server IP/port should not be empty.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local disk full</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Welcome to Tessary</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your Tessary package version is not up-to-date. Please update your Tessary package.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This installation has no features that can be changed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose a default action when re-linking occurs:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup is ready to repair [ProductName].</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Processing %1 file(s)...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your Tessary Client version is not up-to-date. Please update your Tessary Client.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Congratulations! Now you can...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start [ProductName] now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to create the file sharing link. Please try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid username/password or insufficient user privilege.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No changes were made to your computer. Please run setup again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sync</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Canceled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download history</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reconnecting...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>LAN</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Computer Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tessary is ready.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>I &amp;accept the terms of the license agreement</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup has everything it needs to begin.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Loading shared folders...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This folder is already synced by another program. Please choose a different folder.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>About</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start Tessary on system startup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to connect to the Zephrel server. Please check your network settings.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove [ProductName] from this computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Add a new NAS</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sync rules</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Welcome</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot get sharing link, please turn on File Sharing in JXM Zephrel advanced settings.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Click Remove to take [ProductName] off this computer, or Back to review your choice.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Action</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enable proxy authentication</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Keep your data safe and synced at all times</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Pause</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Help</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Pair the folders you want to sync</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Backup and Sync</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please read the license agreement below.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New shared folder(s) is/are available for syncing. You can enable the syncing process in the Settings page.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You have already connected to this Tovrane. Please select it from the previous connection list.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Authentication failed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No proxy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Domain name or Zephrel ID</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Do not close the applications (a restart may be needed)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid Zephrel ID, or Tessary has not been enabled in Zephrel settings.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Manual</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File added: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>An unknown issue has occurred, please restart Tessary.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The filenames or filename extensions listed below will not be synced:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A newer version of Tessary is already installed on this computer. Setup will now close.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Computer name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The connection information is incorrect. Please check your IP address, username and password. If you are connecting to a different server or have reinstalled Tessary, please unlink and create a new task.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Folder name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restores missing or damaged files, shortcuts and settings of the installation.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to list file versions. Please try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose another folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>I &amp;do not accept the terms of the license agreement</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Synchronization folder is unmounted.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Establish connection with your Kestrova NAS</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Use black and white icons on system tray</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Edit connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local folder missing.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This version of Tessary is already installed. Do you want to install it again?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updated %1 files.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This program sets up [ProductName] on your computer. Click Next to go on.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NAS overview</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Ready to repair [ProductName]</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unlink</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Locally deleted files will be re-fetched from your NAS</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup is not running with administrator rights, so some parts may not be installed. Do you want to go on?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You chose to remove the program from this computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Language</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to sync files with the Tovrane because your Tessary privileges have been modified. Contact your JXM administrator for help.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please read the following license agreement carefully.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Selective Sync</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Click Install to begin. Click Back to review or change your choices, or Cancel to leave setup.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Operation failed, the maximum version is set to zero.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Launch Tessary</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Remove</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tessary has found a problem with one of your sync tasks. Open Settings to see the details.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Next</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Paused</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>General</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enable SSL data transmission encryption</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[ProductName] Setup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Modified Date</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Click Finish to close setup.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Loading...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A conflict was found. The local copy was kept under a new name.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New shared folder available for syncing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Create</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Do you want to remove this item?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enabled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Setup was interrupted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Global settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start Now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The selected folder is not empty. Its files will be synced with the NAS. Do you want to continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup is copying the program files to your computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The chosen folders on your computer and your Kestrova NAS will be synced</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Print</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show icon overlay for file status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file sharing link for %1 has been copied to your clipboard.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup ended before [ProductName] was installed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose which features are installed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The item could not be removed. Please try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download only</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Certificate not trusted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close these applications and click Retry, or click Ignore to go on.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Close the applications and try to restart them</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>After unlinking, a full re-sync might be required if you wish to link again. Are you sure you want to unlink?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>There are no changes to apply.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Access files from your folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File extension</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Edit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Installing [ProductName]</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Click Repair to mend the installation of [ProductName], or Back to review your choice.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose what you want to do with the installation.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Folder not empty</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Value</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup could not finish.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to download this version because there are too many download tasks in progress, or this version no longer exists.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Setup is complete</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop syncing this shared folder? The files already on this computer stay where they are.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Lets you choose which features are installed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This local folder is already used by another sync task. Please choose a different folder.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updating...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[ProductName] setup was stopped. Nothing on your computer was changed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Detecting...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Created date</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Applying changes...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Apply</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Shared folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File-Based Selective Sync</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[ProductName] has been installed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The SSL certificate of the Tovrane is not trusted. This may mean that it is a self-signed certificate, or someone may be trying to intercept your connection.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Standby</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connection settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Uploading</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status abnormal</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Files that match these rules will not be synced.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Change</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Default folder for the desktop shortcut to open</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Merge</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The following applications use files that setup needs to update:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Selective Sync Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change, repair or remove the installation.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Install</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Some files that need to be updated are in use.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This will install [ProductName] on your computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup can change, repair or remove [ProductName].</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File name or file extension (*.tmp, setup.exe)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You may prevent certain files being synced by setting a max file size limit or filtering out certain filenames or filename extensions.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Finish</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Completed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Files in use</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Direct connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The selected folder is a mount point. Please choose a different folder.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Destination</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Recently modified files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Re&amp;pair</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connection unstable</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Inactive</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Indexing folder...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to update Tessary database. Please set up your Tessary and sync data again to resume the syncing service.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Finish</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Thank you for installing [ProductName].</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Auto-detect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Account does not have write privileges.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Remove [ProductName]</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Initialization failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sync tasks</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You have read only access to this shared folder. This means you will be able to receive the latest files on Tessary Server, but the modifications you make will not be uploaded.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Share disabled or nonexistent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup is ready to remove [ProductName] from your computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ID</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A new version of Tessary is available. Click here to update.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Zephrel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]License agreement</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Pause syncing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server IP</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Updating Tessary...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Running</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Database error occurs, please try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Compatibility error. Please upgrade Tessary.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tessary is initializing...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to start syncing this shared folder. Please try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tessary has been disabled on the NAS. Please contact your JXM administrator.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Welcome to [ProductName] setup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tessary is running.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Client out of date</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Ignore</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Up to date</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Run setup again at any time to install the program.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setup lets you change, repair or remove [ProductName]. Click Next to go on.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tessary is made by Kestrova. Copyright (C) Kestrova. All rights reserved.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This shared folder is already in sync with your computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please update the Tessary package on your NAS to use selective sync.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server changed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Retry</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connected to a different server. Please create a new task.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Some files that need to be updated are in use by other applications.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please restart %1 to apply the new language settings.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please make sure Tessary is updated to the latest version both on the Tovrane and your computer, and then try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Specify the connection information here</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Manage</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Setup failed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Testing connection...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Double click the system tray icon.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proceed anyway</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File deleted:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Do either of the following to launch Tessary.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Authentication error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Resume syncing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>[DlgTitleFont]Change, repair or remove the installation</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Max file size (MB):</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show icons for unsynced files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your changes have not been saved. Do you want to leave anyway?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Browse previous versions</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Checking for changes...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>E&amp;xit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quota full</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The folder already holds files. Merge them with the shared folder on the NAS?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connection failed. Please check your network settings and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>System default</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Checking data...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Mount point error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 cannot be synced due to access permission denied, or it is in use.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Files of both sides will be merged; files with the same name are kept as conflict copies.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Removes [ProductName] from your computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open the NAS web page</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Preparing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local sync folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This sync task is inactive.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NAS storage full</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>User name should not be empty.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Processing...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Click Repair to start, or Cancel to leave setup.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Are you sure you want to cancel the setup of [ProductName]?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>User name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Setting up the program...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Loading folders...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Specify the file size between 1-10240 MB.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Click Install to start.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tessary disabled</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
